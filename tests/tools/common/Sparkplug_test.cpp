// Sparkplug_test.cpp - the bridge's readers of what comes from outside.
// Topics, identifiers, broker URLs and password files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "MqttClient.h"
#include "Sparkplug.h"

namespace {

using Tool::Bridge::TMessageType;

// Each row goes through ParseTopic. A refused topic is judged by a part of its error text, an
// accepted one by its fields and by TopicText building the same string again from them.
TEST(Sparkplug, TopicsReadBackAndBadOnesAreNamed) {
  struct TCase {
    const char* Topic;
    bool Valid;
    // Refused rows hold NData here only to fill the field; the loop moves on before comparing it.
    TMessageType Type;
    const char* Device;
    const char* Error;  // a part of the message when not valid
  };
  // Valid topics have three levels for STATE, four for node messages and five for device messages.
  // "spBv1.0/Lab/DDATA/bench1/card0/x" has five slashes, hence "has 6 levels".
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
    // ASSERT leaves the test on a mismatch, so below this line Error() is read only from a failed
    // parse and the fields only from a good one.
    ASSERT_EQ(parsed.HasValue(), test.Valid) << (parsed ? "" : parsed.Error().Message);
    if (!test.Valid) {
      EXPECT_NE(parsed.Error().Message.find(test.Error), std::string::npos) << parsed.Error().Message;
      // The "card\n0" row gives this check its weight: the line break inside the device must come
      // out as "card?0" in the message.
      EXPECT_EQ(parsed.Error().Message.find('\n'), std::string::npos) << "one line";
      continue;
    }
    EXPECT_EQ(parsed->Type, test.Type);
    EXPECT_EQ(parsed->Device, test.Device);
    // A STATE topic has no group level, so it is left out of the round trip through TopicText.
    if (test.Type != TMessageType::State) {
      EXPECT_EQ(Tool::Bridge::TopicText(parsed->Type, parsed->Group, parsed->Node, parsed->Device), test.Topic);
    }
  }
  // The length limit is inclusive: 64 characters pass, 65 are refused.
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
  // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. Brackets around an IPv6 host
  // are stripped, and one closing slash is accepted. Ports run from 1 to 65535, so 0 and 65536 are
  // both refused, as is a colon with no digits after it.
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
    // Host doubles as the expected verdict: a null one means the URL must be refused. Stopping
    // here on a mismatch also keeps a null Host out of the comparison below.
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
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sparkplug-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct TCase {
    const char* Content;
    mode_t Mode;
    const char* Password;  // nullptr: refused, with `Error` in the message
    const char* Error;
  };
  // 5000 bytes is over the limit of 4096. The string must outlive the table, which keeps only the
  // pointer from c_str().
  const std::string large(5000, 'p');
  // Only the first line counts, without its "\n" or "\r\n", and the line end may be missing. Modes
  // 0600 and 0400 leave the file to its owner; 0640 lets the group read it and 0604 everyone else,
  // and each alone is enough for a refusal.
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
    // The index is raised only after the trace has taken it, so trace 3 belongs to file
    // "password3". A new name for each row also means the 0400 file is never opened for writing
    // again.
    const std::string path = (folder / ("password" + std::to_string(index++))).string();
    {
      std::ofstream file(path, std::ios::binary);
      file << test.Content;
    }
    // The mode is set after the stream's block has closed the file: creation applies the umask,
    // and a file already at 0400 could not be opened for writing by an ordinary user.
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
