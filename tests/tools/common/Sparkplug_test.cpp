// Sparkplug_test.cpp - the bridge's readers of what comes from outside: topics, identifiers, broker URLs, password files, commands, a host's STATE and the bdSeq file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <limits>

#include "EdgeCommands.h"
#include "MqttClient.h"
#include "SessionState.h"
#include "Sparkplug.h"

namespace {

using Tool::Bridge::TMessageType;

TEST(Sparkplug, TopicsReadBackAndBadOnesAreNamed) {
  struct TCase {
    const char* Topic;
    bool Valid;
    TMessageType Type;
    const char* Device;
    const char* Error;  // a part of the message when not valid
  };
  const TCase cases[] = {
      {"spBv1.0/Lab/NBIRTH/bench1", true, TMessageType::NBirth, "", ""},
      {"spBv1.0/Lab/DCMD/bench1/card0", true, TMessageType::DCmd, "card0", ""},
      {"spBv1.0/Lab/NDEATH/bench1", true, TMessageType::NDeath, "", ""},
      {"spBv1.0/STATE/host1", true, TMessageType::State, "", ""},
      {"spBv1.0/Lab/DCMD/bench1", false, TMessageType::NData, "", "DCMD needs a device"},
      {"spBv1.0/Lab/NCMD/bench1/card0", false, TMessageType::NData, "", "NCMD names no device"},
      {"spBv1.0/Lab/NPING/bench1", false, TMessageType::NData, "", "unknown message type \"NPING\""},
      {"spBv2.0/Lab/NBIRTH/bench1", false, TMessageType::NData, "", "not in the spBv1.0 namespace"},
      {"spBv1.0/Lab/DDATA/bench1/card0/x", false, TMessageType::NData, "", "has 6 levels"},
      {"spBv1.0//NBIRTH/bench1", false, TMessageType::NData, "", "group is empty"},
      {"spBv1.0/Lab/DDATA/bench1/card 0", false, TMessageType::NData, "", "device \"card 0\" may hold only"},
      {"spBv1.0/Lab/DDATA/bench1/card\n0", false, TMessageType::NData, "", "card?0"},
      {"", false, TMessageType::NData, "", "not in the spBv1.0 namespace"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Topic);
    const auto parsed = Tool::Bridge::ParseTopic(test.Topic);
    ASSERT_EQ(parsed.HasValue(), test.Valid) << (parsed ? "" : parsed.Error().Message);
    if (!test.Valid) {
      EXPECT_NE(parsed.Error().Message.find(test.Error), std::string::npos) << parsed.Error().Message;
      EXPECT_EQ(parsed.Error().Message.find('\n'), std::string::npos) << "one line";
      continue;
    }
    EXPECT_EQ(parsed->Type, test.Type);
    EXPECT_EQ(parsed->Device, test.Device);
    if (test.Type != TMessageType::State) {
      EXPECT_EQ(Tool::Bridge::TopicText(parsed->Type, parsed->Group, parsed->Node, parsed->Device), test.Topic);
    }
  }
  EXPECT_FALSE(Tool::Bridge::CheckIdentifier("node", std::string(65, 'n')));
  EXPECT_TRUE(Tool::Bridge::CheckIdentifier("node", std::string(64, 'n')));
}

TEST(Sparkplug, BrokerUrls) {
  struct TCase {
    const char* Url;
    const char* Host;  // nullptr: refused
    int Port;
    bool Tls;
  };
  const TCase cases[] = {
      {"mqtt://broker.example", "broker.example", 1883, false},
      {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, false},
      {"mqtts://broker.example", "broker.example", 8883, true},
      {"mqtt://[::1]:1884/", "::1", 1884, false},
      {"mqtt://[::1]", "::1", 1883, false},
      {"mqtt://host:65535", "host", 65535, false},
      {"mqtt://host:65536", nullptr, 0, false},
      {"mqtt://host:0", nullptr, 0, false},
      {"mqtt://host:", nullptr, 0, false},
      {"mqtt://host:12x", nullptr, 0, false},
      {"mqtt://[::1", nullptr, 0, false},
      {"mqtt://[::1]x", nullptr, 0, false},
      {"mqtt://user@host", nullptr, 0, false},
      {"mqtt://", nullptr, 0, false},
      {"tcp://host:1883", nullptr, 0, false},
      {"host:1883", nullptr, 0, false},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Url);
    const auto address = Tool::Bridge::ParseBrokerUrl(test.Url);
    ASSERT_EQ(address.HasValue(), test.Host != nullptr) << (address ? "" : address.Error().Message);
    if (!address) {
      EXPECT_NE(address.Error().Message.find(test.Url), std::string::npos) << "names the URL";
      continue;
    }
    EXPECT_EQ(address->Host, test.Host);
    EXPECT_EQ(address->Port, test.Port);
    EXPECT_EQ(address->Tls, test.Tls);
  }
}

TEST(Sparkplug, PasswordFiles) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sparkplug-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct TCase {
    const char* Content;
    mode_t Mode;
    const char* Password;  // nullptr: refused, with `Error` in the message
    const char* Error;
  };
  const std::string large(5000, 'p');
  const TCase cases[] = {
      {"s3cret word\nsecond line\n", 0600, "s3cret word", ""},
      {"windows\r\n", 0400, "windows", ""},
      {"no line end", 0600, "no line end", ""},
      {"\nsecond", 0600, nullptr, "the first line is empty"},
      {"readable\n", 0640, nullptr, "chmod 600"},
      {"readable\n", 0604, nullptr, "chmod 600"},
      {large.c_str(), 0600, nullptr, "larger than 4 KiB"},
  };
  int index = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(index);
    const std::string path = (folder / ("password" + std::to_string(index++))).string();
    {
      std::ofstream file(path, std::ios::binary);
      file << test.Content;
    }
    ASSERT_EQ(::chmod(path.c_str(), test.Mode), 0);
    const auto password = Tool::Bridge::ReadPasswordFile(path);
    ASSERT_EQ(password.HasValue(), test.Password != nullptr) << (password ? "" : password.Error().Message);
    if (password) {
      EXPECT_EQ(*password, test.Password);
    } else {
      EXPECT_NE(password.Error().Message.find(test.Error), std::string::npos) << password.Error().Message;
      EXPECT_NE(password.Error().Message.find(path), std::string::npos) << "names the file";
    }
  }
  EXPECT_FALSE(Tool::Bridge::ReadPasswordFile((folder / "missing").string()));
  EXPECT_FALSE(Tool::Bridge::ReadPasswordFile(folder.string())) << "a folder is no password file";
  std::filesystem::remove_all(folder);
}

}  // namespace

// ---- commands and STATE, read before anything acts on them -------------------------------------

namespace command {

using TPayload = sparkplug_b::Payload;

struct TMetricCase {
  const char* Name;  // empty: by alias
  std::uint64_t Alias;
  std::uint32_t DataType;  // 0: none
  TPayload::Metric::ValueCase Field;
  double Value;
};

std::string PayloadOf(std::initializer_list<TMetricCase> metrics) {
  TPayload payload;
  payload.set_timestamp(1);
  for (const TMetricCase& wanted : metrics) {
    TPayload::Metric* metric = payload.add_metrics();
    if (*wanted.Name != '\0') metric->set_name(wanted.Name);
    if (wanted.Alias != 0) metric->set_alias(wanted.Alias);
    if (wanted.DataType != 0) metric->set_datatype(wanted.DataType);
    switch (wanted.Field) {
      case TPayload::Metric::kDoubleValue: metric->set_double_value(wanted.Value); break;
      case TPayload::Metric::kFloatValue: metric->set_float_value(static_cast<float>(wanted.Value)); break;
      case TPayload::Metric::kBooleanValue: metric->set_boolean_value(wanted.Value != 0.0); break;
      case TPayload::Metric::kIntValue: metric->set_int_value(static_cast<std::uint32_t>(wanted.Value)); break;
      case TPayload::Metric::kStringValue: metric->set_string_value("x"); break;
      default: break;
    }
  }
  return payload.SerializeAsString();
}

TEST(EdgeCommands, AWriteNeedsTheFieldOfItsKindAndOfTheDatatypeItNames) {
  using V = TPayload::Metric;
  const std::vector<Bridge::TMetricSpec> card = Bridge::CardMetricSpecs(0);
  struct TCase {
    TMetricCase Metric;
    const char* Refusal;  // empty: written
  };
  const TCase cases[] = {
      {{"AO/05", 0, Bridge::Double, V::kDoubleValue, 4.5}, ""},
      {{"AO/05", 0, 0, V::kDoubleValue, 4.5}, ""},
      {{"AO/05", 0, Bridge::Float, V::kFloatValue, 4.5}, ""},
      {{"", 1032, 0, V::kDoubleValue, 4.5}, ""},  // AO/05 by its alias
      {{"DO/03", 0, Bridge::Boolean, V::kBooleanValue, 1}, ""},
      {{"AO/05", 0, Bridge::Boolean, V::kDoubleValue, 4.5}, "\"AO/05\": it takes a Double value, not Boolean"},
      {{"AO/05", 0, Bridge::Double, V::kFloatValue, 4.5}, "its datatype is Double but its value is not in the Double field"},
      {{"AO/05", 0, 0, V::kIntValue, 4}, "\"AO/05\": it takes a Double value"},
      {{"DO/03", 0, Bridge::Boolean, V::kIntValue, 1}, "its datatype is Boolean but its value is not in the Boolean field"},
      {{"DO/03", 0, 0, V::kDoubleValue, 1}, "\"DO/03\": it takes a Boolean value"},
      {{"AO/05", 0, 0, V::VALUE_NOT_SET, 0}, "and the command carries none"},
      {{"AO/05", 0, 0, V::kDoubleValue, std::numeric_limits<double>::infinity()}, "not a finite number"},
      {{"AI/00", 0, Bridge::Double, V::kDoubleValue, 1}, "\"AI/00\": it cannot be written"},
      {{"AO/99", 0, 0, V::kDoubleValue, 1}, "\"AO/99\": no such metric"},
      {{"", 5, 0, V::kDoubleValue, 1}, "alias 5: no such metric"},  // the node's alias, not this card's
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Metric.Name) + " / " + c.Refusal);
    const Bridge::TCommandReading reading = Bridge::ReadCommand(PayloadOf({c.Metric}), card, "DCMD on card0", true);
    if (*c.Refusal == '\0') {
      ASSERT_EQ(reading.Writes.size(), 1u);
      EXPECT_TRUE(reading.Refusals.empty());
      EXPECT_EQ(card[reading.Writes[0].Metric].Name, c.Metric.Name[0] != '\0' ? c.Metric.Name : "AO/05");
      EXPECT_DOUBLE_EQ(reading.Writes[0].Value, c.Metric.Value);
    } else {
      EXPECT_TRUE(reading.Writes.empty());
      ASSERT_EQ(reading.Refusals.size(), 1u);
      EXPECT_NE(reading.Refusals[0].Text.find(c.Refusal), std::string::npos) << reading.Refusals[0].Text;
      EXPECT_EQ(reading.Refusals[0].Text.rfind("refused DCMD on card0 ", 0), 0u) << reading.Refusals[0].Text;
    }
  }
}

TEST(EdgeCommands, WritesOffPassOnlyRebirthAndAFloodOfRefusalsIsCounted) {
  const std::vector<Bridge::TMetricSpec> node = Bridge::NodeMetricSpecs();
  // The rebirth metric has no alias: only its name reaches it.
  EXPECT_EQ(node[0].Name, "Node Control/Rebirth");
  EXPECT_EQ(node[0].Alias, 0u);
  Bridge::TCommandReading reading =
      Bridge::ReadCommand(PayloadOf({{"", 0, 0, TPayload::Metric::kBooleanValue, 1},
                                     {"Node Control/Rebirth", 0, Bridge::Boolean, TPayload::Metric::kBooleanValue, 1}}),
                          node, "NCMD on", false);
  ASSERT_EQ(reading.Writes.size(), 1u);
  EXPECT_EQ(reading.Writes[0].Metric, 0u);
  ASSERT_EQ(reading.Refusals.size(), 1u);
  EXPECT_EQ(reading.Refusals[0].Text, "refused NCMD on a metric with neither name nor alias: no such metric");

  const std::vector<Bridge::TMetricSpec> card = Bridge::CardMetricSpecs(1);
  reading = Bridge::ReadCommand(PayloadOf({{"AO/00", 0, 0, TPayload::Metric::kDoubleValue, 1}}), card, "DCMD on card1",
                                false);
  EXPECT_TRUE(reading.Writes.empty());
  ASSERT_EQ(reading.Refusals.size(), 1u);
  EXPECT_EQ(reading.Refusals[0].Kind, "writes off");

  TPayload many;
  for (int index = 0; index < 3000; ++index) many.add_metrics()->set_name("nothing/" + std::to_string(index));
  reading = Bridge::ReadCommand(many.SerializeAsString(), node, "NCMD on", true);
  ASSERT_EQ(reading.Refusals.size(), Bridge::RefusalsPerCommand + 1);
  EXPECT_EQ(reading.Refusals.back().Text, "refused NCMD: " + std::to_string(3000 - Bridge::RefusalsPerCommand) +
                                              " more metrics of one command");

  for (const std::string& bad : {std::string("\xff\xff\xff"), std::string(Bridge::CommandPayloadLimit + 1, '\0')}) {
    reading = Bridge::ReadCommand(bad, card, "DCMD on card1", true);
    ASSERT_EQ(reading.Refusals.size(), 1u);
    EXPECT_EQ(reading.Refusals[0].Text.rfind("refused DCMD on card1: ", 0), 0u) << reading.Refusals[0].Text;
  }
}

TEST(EdgeCommands, AHostStateIsAnObjectWithOnlineAndATimestamp) {
  struct TCase {
    const char* Payload;
    const char* Error;  // empty: valid
    bool Online;
    std::uint64_t Timestamp;
  };
  const TCase cases[] = {
      {R"({"online": true, "timestamp": 1668114759262})", "", true, 1668114759262u},
      {R"({"timestamp": 0, "online": false, "other": 1})", "", false, 0},
      {R"({"online": "true", "timestamp": 1})", "no \"online\" that is true or false", false, 0},
      {R"({"online": true})", "no \"timestamp\"", false, 0},
      {R"({"online": true, "timestamp": -5})", "no \"timestamp\"", false, 0},
      {R"({"online": true, "timestamp": 1.5})", "no \"timestamp\"", false, 0},
      {R"([true, 1])", "is not a JSON object", false, 0},
      {"online", "the payload (6 bytes) is not a JSON object", false, 0},
      {"", "is not a JSON object", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Payload);
    const Platform::TResult<Bridge::THostState> state = Bridge::ReadHostState(c.Payload);
    if (*c.Error == '\0') {
      ASSERT_TRUE(state);
      EXPECT_EQ(state->Online, c.Online);
      EXPECT_EQ(state->Timestamp, c.Timestamp);
    } else {
      ASSERT_FALSE(state);
      EXPECT_NE(state.Error().Message.find(c.Error), std::string::npos) << state.Error().Message;
    }
  }
}

TEST(SessionState, TheNextBdSeqFileIsPerNodeAndCheckedWhenRead) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("bdseq-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
  const std::string path = Bridge::BdSeqStatePath("Lab", "bench.1");
  EXPECT_EQ(path, (folder / "dravik/bridge/Lab.bench%2E1.bdseq").string());
  // Two nodes whose ids would join alike have files of their own.
  EXPECT_NE(Bridge::BdSeqStatePath("a.b", "c"), Bridge::BdSeqStatePath("a", "b.c"));
  ASSERT_TRUE(Bridge::ReadNextBdSeq(path));
  EXPECT_EQ(*Bridge::ReadNextBdSeq(path), 0u) << "no file: from 0";
  ASSERT_TRUE(Bridge::WriteNextBdSeq(path, 17));
  EXPECT_EQ(*Bridge::ReadNextBdSeq(path), 17u);
  for (const char* bad : {"next bdSeq 256\n", "next bdSeq \n", "next bdSeq 5 6\n", "bdSeq 5\n", "next bdSeq -1\n"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    const auto read = Bridge::ReadNextBdSeq(path);
    ASSERT_FALSE(read) << bad;
    EXPECT_NE(read.Error().Message.find("expected \"next bdSeq N\" with N from 0 to 255"), std::string::npos);
  }
  ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(folder);
}

}  // namespace command
