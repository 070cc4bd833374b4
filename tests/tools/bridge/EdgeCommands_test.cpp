// EdgeCommands_test.cpp - what the edge node reads before acting.
// Commands against its metric tables, a host's STATE, and the file of its next bdSeq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "EdgeCommands.h"
#include "SessionState.h"
#include "Sparkplug.h"

namespace {

using TPayload = sparkplug_b::Payload;

// One metric of a command. An empty name, a zero alias or a zero datatype leaves that field out of
// the payload, so a case can send a metric that lacks it.
struct TMetricCase {
  const char* Name;  // empty: by alias
  std::uint64_t Alias;
  std::uint32_t DataType;  // 0: none
  TPayload::Metric::ValueCase Field;
  double Value;
};

// Serializes the cases to the bytes ReadCommand takes. The value goes into the protobuf field that
// `Field` chooses, whatever DataType says, so a payload can contradict itself. VALUE_NOT_SET falls
// to the default branch and sends no value.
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
  const std::vector<Tool::Bridge::TMetricSpec> card = Tool::Bridge::CardMetricSpecs(0);
  struct TCase {
    TMetricCase Metric;
    // Part of the expected text, not the whole of it.
    const char* Refusal;  // empty: written
  };
  // The datatype may be left out; the value's field is then held against the metric's own kind.
  // With a datatype, two things can be wrong. Boolean for AO/05 clashes with the metric, and that
  // is what is reported even though the value's field does not match Boolean either. Double with a
  // value in the float field clashes with itself. Float with a float value is accepted for a
  // Double metric.
  const TCase cases[] = {
      {{"AO/05", 0, Tool::Bridge::Double, V::kDoubleValue, 4.5}, ""},
      {{"AO/05", 0, 0, V::kDoubleValue, 4.5}, ""},
      {{"AO/05", 0, Tool::Bridge::Float, V::kFloatValue, 4.5}, ""},
      {{"", 1032, 0, V::kDoubleValue, 4.5}, ""},  // AO/05 by its alias
      {{"DO/03", 0, Tool::Bridge::Boolean, V::kBooleanValue, 1}, ""},
      {{"AO/05", 0, Tool::Bridge::Boolean, V::kDoubleValue, 4.5}, "\"AO/05\": it takes a Double value, not Boolean"},
      {{"AO/05", 0, Tool::Bridge::Double, V::kFloatValue, 4.5}, "its datatype is Double but its value is not in the Double field"},
      {{"AO/05", 0, 0, V::kIntValue, 4}, "\"AO/05\": it takes a Double value"},
      {{"DO/03", 0, Tool::Bridge::Boolean, V::kIntValue, 1}, "its datatype is Boolean but its value is not in the Boolean field"},
      {{"DO/03", 0, 0, V::kDoubleValue, 1}, "\"DO/03\": it takes a Boolean value"},
      {{"AO/05", 0, 0, V::VALUE_NOT_SET, 0}, "and the command carries none"},
      {{"AO/05", 0, 0, V::kDoubleValue, std::numeric_limits<double>::infinity()}, "not a finite number"},
      {{"AI/00", 0, Tool::Bridge::Double, V::kDoubleValue, 1}, "\"AI/00\": it cannot be written"},
      {{"AO/99", 0, 0, V::kDoubleValue, 1}, "\"AO/99\": no such metric"},
      {{"", 5, 0, V::kDoubleValue, 1}, "alias 5: no such metric"},  // the node's alias, not this card's
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Metric.Name) + " / " + c.Refusal);
    // One metric per command, so each case must end in exactly one write or one refusal. The last
    // argument switches writes on; the next test passes false.
    const Tool::Bridge::TCommandReading reading = Tool::Bridge::ReadCommand(PayloadOf({c.Metric}), card, "DCMD on card0", true);
    if (*c.Refusal == '\0') {
      ASSERT_EQ(reading.Writes.size(), 1u);
      EXPECT_TRUE(reading.Refusals.empty());
      // `Metric` in a write is an index into the table given to ReadCommand. The case sent by
      // alias has no name to compare, so it is held against AO/05, the metric that alias 1032
      // stands for on card 0.
      EXPECT_EQ(card[reading.Writes[0].Metric].Name, c.Metric.Name[0] != '\0' ? c.Metric.Name : "AO/05");
      EXPECT_DOUBLE_EQ(reading.Writes[0].Value, c.Metric.Value);
    } else {
      EXPECT_TRUE(reading.Writes.empty());
      ASSERT_EQ(reading.Refusals.size(), 1u);
      EXPECT_NE(reading.Refusals[0].Text.find(c.Refusal), std::string::npos) << reading.Refusals[0].Text;
      // rfind from position 0 tests for a prefix: a refusal starts with the place text that was
      // handed to ReadCommand.
      EXPECT_EQ(reading.Refusals[0].Text.rfind("refused DCMD on card0 ", 0), 0u) << reading.Refusals[0].Text;
    }
  }
}

TEST(EdgeCommands, WritesOffPassOnlyRebirthAndAFloodOfRefusalsIsCounted) {
  const std::vector<Tool::Bridge::TMetricSpec> node = Tool::Bridge::NodeMetricSpecs();
  // The rebirth metric has no alias: only its name reaches it.
  EXPECT_EQ(node[0].Name, "Node Control/Rebirth");
  // Zero is also what an unset alias reads as in protobuf. A reader that looked up the alias
  // without checking that it is there would take a nameless metric for a rebirth command.
  EXPECT_EQ(node[0].Alias, 0u);
  // The first metric has neither name nor alias and carries a true Boolean, just what a rebirth
  // needs. It must be refused, while the second, sent by name, passes although writes are off.
  Tool::Bridge::TCommandReading reading =
      Tool::Bridge::ReadCommand(PayloadOf({{"", 0, 0, TPayload::Metric::kBooleanValue, 1},
                                     {"Node Control/Rebirth", 0, Tool::Bridge::Boolean, TPayload::Metric::kBooleanValue, 1}}),
                          node, "NCMD on", false);
  ASSERT_EQ(reading.Writes.size(), 1u);
  EXPECT_EQ(reading.Writes[0].Metric, 0u);
  ASSERT_EQ(reading.Refusals.size(), 1u);
  EXPECT_EQ(reading.Refusals[0].Text, "refused NCMD on a metric with neither name nor alias: no such metric");

  const std::vector<Tool::Bridge::TMetricSpec> card = Tool::Bridge::CardMetricSpecs(1);
  // Nothing is wrong with this write itself, so the one reason left to refuse it is the switch.
  // `Kind` tells that reason apart from the others.
  reading = Tool::Bridge::ReadCommand(PayloadOf({{"AO/00", 0, 0, TPayload::Metric::kDoubleValue, 1}}), card, "DCMD on card1",
                                false);
  EXPECT_TRUE(reading.Writes.empty());
  ASSERT_EQ(reading.Refusals.size(), 1u);
  EXPECT_EQ(reading.Refusals[0].Kind, "writes off");

  TPayload many;
  // None of these names is in the table, so all 3000 are refused. The first RefusalsPerCommand get
  // a text each and one last entry counts the rest: with a limit of 10 there would be 11 entries,
  // the last speaking of 2990 more.
  for (int index = 0; index < 3000; ++index) many.add_metrics()->set_name("nothing/" + std::to_string(index));
  reading = Tool::Bridge::ReadCommand(many.SerializeAsString(), node, "NCMD on", true);
  ASSERT_EQ(reading.Refusals.size(), Tool::Bridge::RefusalsPerCommand + 1);
  EXPECT_EQ(reading.Refusals.back().Text, "refused NCMD: " + std::to_string(3000 - Tool::Bridge::RefusalsPerCommand) +
                                              " more metrics of one command");

  // The first is a varint that does not end and so no protobuf message; the second is one byte
  // over the size limit. Each is refused as a whole, so a colon follows the place directly and no
  // metric is named.
  for (const std::string& bad : {std::string("\xff\xff\xff"), std::string(Tool::Bridge::CommandPayloadLimit + 1, '\0')}) {
    reading = Tool::Bridge::ReadCommand(bad, card, "DCMD on card1", true);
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
  // Member order does not matter, further members are ignored and a timestamp of 0 is valid. A
  // quoted "true", a negative number and a fraction are refused and not converted. In the rows
  // with an error, Online and Timestamp are fillers that are not compared.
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
    const Platform::TResult<Tool::Bridge::THostState> state = Tool::Bridge::ReadHostState(c.Payload);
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
  // The process id keeps test processes that run at the same time apart. The folder is removed
  // first in case an earlier process with the same id left one behind.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("bdseq-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
  const std::string path = Tool::Bridge::BdSeqStatePath("Lab", "bench.1");
  // A dot joins the group and the node, so a dot inside an id is written as %2E. Unescaped, the
  // pairs "a.b", "c" and "a", "b.c" below would both become "a.b.c.bdseq".
  EXPECT_EQ(path, (folder / "dravik/bridge/Lab.bench%2E1.bdseq").string());
  // Two nodes whose ids would join alike have files of their own.
  EXPECT_NE(Tool::Bridge::BdSeqStatePath("a.b", "c"), Tool::Bridge::BdSeqStatePath("a", "b.c"));
  // A missing file is a success with the value 0, unlike a file with bad content, which is an
  // error.
  ASSERT_TRUE(Tool::Bridge::ReadNextBdSeq(path));
  EXPECT_EQ(*Tool::Bridge::ReadNextBdSeq(path), 0u) << "no file: from 0";
  // The folder was removed above, so this write also has to make the directories on the way to the
  // file.
  ASSERT_TRUE(Tool::Bridge::WriteNextBdSeq(path, 17));
  EXPECT_EQ(*Tool::Bridge::ReadNextBdSeq(path), 17u);
  // In turn: one past the largest value, no number, something after the number, another prefix,
  // and a negative number. None may be read as a nearby valid value, such as 256 as 0.
  for (const char* bad : {"next bdSeq 256\n", "next bdSeq \n", "next bdSeq 5 6\n", "bdSeq 5\n", "next bdSeq -1\n"}) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read back.
    std::ofstream(path, std::ios::trunc) << bad;
    const auto read = Tool::Bridge::ReadNextBdSeq(path);
    ASSERT_FALSE(read) << bad;
    EXPECT_NE(read.Error().Message.find("expected \"next bdSeq N\" with N from 0 to 255"), std::string::npos);
  }
  ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(folder);
}

}  // namespace
