// Scenario_test.cpp - reading scenario files into a configuration, errors with line numbers.
// And writing them back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PrivateRegistry.h"
#include "Scenario.h"

namespace {

using namespace Sim;

// Tests the scenario notation in both directions: ApplyScenario reads text into a TSimConfig and
// WriteScenario turns one back into text, while LoadScenarioFile reads from a path. ApplyGenerator
// and ApplyDigIn, with their writers, do the same for a single setting. A reader reports failure
// through a status whose error holds the kind, the line and the message, so the tests first assert
// that it failed and then look at the error. The tests share no configuration and can run in any
// order.
TEST(Scenario, ReadsEverySetting) {
  // The forms vary and must all read alike: spaces round '=' or none, a comment on its own line
  // after '#' or behind a value after ';', and spaces inside the brackets of a section.
  const char* text =
      "# a scenario\n"
      "[driver]\n"
      "fscan = 0x2710   ; hexadecimal works for integers\n"
      "mainsf=60\n"
      "ncards = 3\n"
      "tick_rate = 250\n"
      "move_block = yes\n"
      "\n"
      "[cards]\n"
      "ad = constant 1.5\n"
      "pulse_rate = 7\n"
      "[card 1]\n"
      "ad3 = sine amplitude=2 frequency=50 offset=-1 phase=90\n"
      "ad15 = loopback range=2\n"
      "digin = count 10\n"
      "scan_start = 4294967295\n"
      "pulse_start = 12\n"
      "[ card 3 ]\n"
      "ad0 = noise amplitude=0.1 seed=42\n"
      "ad1 = constant volts=-3\n"
      "digin = walk 0.5\n";
  TSimConfig config;
  ASSERT_TRUE(ApplyScenario(text, config));
  // 0x2710 is 2 * 4096 + 7 * 256 + 16 = 10000.
  EXPECT_EQ(config.Fscan, 10000);
  EXPECT_EQ(config.Mainsf, 60);
  EXPECT_EQ(config.NCards, 3);
  EXPECT_EQ(config.TickRate, 250.0);
  EXPECT_TRUE(config.MoveBlock);
  // [cards] speaks for the cards together, and "ad" without a number for the inputs together:
  // cards 0 and 2 have no section of their own and still take the values. A later [card 1]
  // replaces only what it names.
  EXPECT_EQ(config.Cards[0].Inputs[7].Kind, TWaveKind::Constant);
  EXPECT_EQ(config.Cards[0].Inputs[7].Volts, 1.5);
  EXPECT_EQ(config.Cards[2].PulseRate, 7.0);
  const TGenerator& sine = config.Cards[1].Inputs[3];
  EXPECT_EQ(sine.Kind, TWaveKind::Sine);
  EXPECT_EQ(sine.Amplitude, 2.0);
  EXPECT_EQ(sine.Frequency, 50.0);
  EXPECT_EQ(sine.Offset, -1.0);
  EXPECT_EQ(sine.Phase, 90.0);
  EXPECT_EQ(config.Cards[1].Inputs[15].Kind, TWaveKind::Loopback);
  EXPECT_EQ(config.Cards[1].Inputs[15].Range, 2);
  EXPECT_EQ(config.Cards[1].DigIn.Kind, TDigInKind::Count);
  EXPECT_EQ(config.Cards[1].DigIn.Rate, 10.0);
  // The largest 32-bit value must read without loss; one more is refused in the error cases below.
  EXPECT_EQ(config.Cards[1].ScanStart, 0xFFFFFFFFu);
  EXPECT_EQ(config.Cards[1].PulseStart, 12u);
  // Card 3 takes its settings although ncards is 3 and the cards count from 0, so a section may
  // describe a card beyond the number in use.
  EXPECT_EQ(config.Cards[3].Inputs[0].Kind, TWaveKind::Noise);
  EXPECT_EQ(config.Cards[3].Inputs[0].Seed, 42u);
  EXPECT_EQ(config.Cards[3].Inputs[1].Volts, -3.0);
  EXPECT_EQ(config.Cards[3].DigIn.Kind, TDigInKind::Walk);
}

TEST(Scenario, ErrorsNameTheLine) {
  struct TCase {
    const char* Text;
    int Line;
    const char* Message;  // a part of it
  } const cases[] = {
      {"fscan = 1000\n", 1, "before any [section]"},
      {"[driver]\nfscan = 0\n", 2, "fscan '0'"},
      {"[driver]\nfscan = 65536\n", 2, "1 to 65535"},
      {"[driver]\nfscan = 12abc\n", 2, "fscan '12abc'"},
      {"[driver]\nncards = 5\n", 2, "1 to 4"},
      {"[driver]\n\n\nbogus = 1\n", 4, "unknown key 'bogus' in [driver]"},
      {"[driver]\nmove_block = perhaps\n", 2, "yes or no"},
      {"[driver]\ntick_rate = 0\n", 2, "tick_rate"},
      {"[driver]\ntick_rate = 20000\n", 2, "10000"},
      {"[card 4]\n", 1, "unknown section [card 4]"},
      {"[card 01]\n", 1, "unknown section"},
      {"[driver\n", 1, "without ']'"},
      {"[cards]\njust words\n", 2, "expected key = value"},
      {"[cards]\n= 3\n", 2, "missing key"},
      {"[card 0]\nad16 = constant 1\n", 2, "ad0 to ad15"},
      {"[card 0]\nad0x1 = constant 1\n", 2, "ad0 to ad15"},
      {"[card 0]\nad3 = triangle\n", 2, "unknown generator 'triangle'"},
      {"[card 0]\nad3 =\n", 2, "missing generator"},
      {"[card 0]\nad3 = sine range=1\n", 2, "'range' does not apply to sine"},
      {"[card 0]\nad3 = sine amplitude\n", 2, "expected key=value"},
      {"[card 0]\nad3 = sine amplitude=inf\n", 2, "amplitude 'inf'"},
      {"[card 0]\nad3 = sine amplitude=nan\n", 2, "amplitude 'nan'"},
      {"[card 0]\nad3 = sine frequency=-1\n", 2, "frequency '-1'"},
      {"[card 0]\nad3 = constant 1e7\n", 2, "within 1e6"},
      {"[card 0]\nad3 = loopback range=256\n", 2, "range code"},
      {"[card 0]\nad3 = noise seed=-1\n", 2, "seed '-1'"},
      {"[card 0]\ndigin = pattern 0x100\n", 2, "0 to 255"},
      {"[card 0]\ndigin = pattern\n", 2, "pattern takes one value"},
      {"[card 0]\ndigin = loopback 3\n", 2, "loopback takes no value"},
      {"[card 0]\ndigin = count 0\n", 2, "count '0'"},
      {"[card 0]\ndigin = blink 3\n", 2, "found 'blink'"},
      {"[card 0]\npulse_rate = 2e9\n", 2, "pulse_rate"},
      {"[card 0]\nscan_start = 4294967296\n", 2, "scan_start"},
      {"[card 0]\ncolour = red\n", 2, "unknown key 'colour' in a card section"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TSimConfig config;
    const Platform::TStatus applied = ApplyScenario(c.Text, config);
    // The error may be looked at only once the status is known to be a failure. The first text
    // that is wrongly accepted ends the test, with the trace above naming it.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.Error().Line, c.Line);
    EXPECT_NE(applied.Error().Message.find(c.Message), std::string::npos) << applied.Error().Message;
  }
}

TEST(Scenario, WritingThenReadingGivesTheSameConfiguration) {
  TSimConfig config;
  config.Fscan = 12345;
  config.TickRate = 33.3;
  config.NCards = 2;
  TSimConfig byScanRate;
  // The text is written in full before the call begins, so the same object can be source and
  // target. A tick rate of 0 is written as the word fscan, because the reader refuses "tick_rate =
  // 0".
  ASSERT_TRUE(ApplyScenario(WriteScenario(byScanRate), byScanRate));
  EXPECT_EQ(byScanRate.TickRate, 0.0) << "tick_rate = fscan";
  EXPECT_NE(WriteScenario(byScanRate).find("tick_rate = fscan\n"), std::string::npos);
  config.Cards[1].PulseRate = 0.1;  // not exact in binary: must still read back bit-exact
  // The values go by position: the third is the amplitude, the seventh the seed and the eighth the
  // range, as the checks at the end show. A new field in the middle of TGenerator would shift
  // them.
  config.Cards[1].Inputs[2] = TGenerator{TWaveKind::Ramp, 0, 1.0 / 3.0, 0.7, -0.25, 12.5, 1, 0};
  config.Cards[0].Inputs[0] = TGenerator{TWaveKind::Noise, 0, 0.01, 1, 2, 0, 0xFFFFFFFFu, 0};
  // Cards 2 and 3 lie beyond NCards = 2, yet their settings must survive, so the writer may not
  // stop at the number of cards in use.
  config.Cards[3].Inputs[9] = TGenerator{TWaveKind::Loopback, 0, 1, 1, 0, 0, 1, 200};
  config.Cards[2].DigIn = TDigInSource{TDigInKind::Pattern, 0x0F, 1};
  config.Cards[3].DigIn = TDigInSource{TDigInKind::Walk, 0, 1e-3};
  const std::string written = WriteScenario(config);
  TSimConfig read;
  ASSERT_TRUE(ApplyScenario(written, read)) << written;
  // Equal text covers whatever the writer puts out, but a field it left out would be missing from
  // both texts. The checks below therefore compare values with the originals, exactly and without
  // tolerance.
  EXPECT_EQ(WriteScenario(read), written);
  EXPECT_EQ(read.Cards[1].PulseRate, 0.1);
  EXPECT_EQ(read.Cards[1].Inputs[2].Amplitude, 1.0 / 3.0);
  EXPECT_EQ(read.Cards[0].Inputs[0].Seed, 0xFFFFFFFFu);
  EXPECT_EQ(read.Cards[3].Inputs[9].Range, 200);
}

TEST(Scenario, TheExampleInTheRepositoryReads) {
  TSimConfig config;
  const Platform::TStatus loaded = LoadScenarioFile(EXAMPLE_SCENARIO, config);
  // The description is evaluated only when the expectation fails, so the error of a successful
  // load is not touched.
  EXPECT_TRUE(loaded) << loaded.Error().Describe();
  EXPECT_EQ(config.Cards[0].Inputs[15].Kind, TWaveKind::Loopback);
  // This is 2^32 - 10000, a start 10000 counts before a 32-bit counter wraps to 0.
  EXPECT_EQ(config.Cards[1].ScanStart, 4294957296u);
}

TEST(Scenario, FileErrorsNameTheFileAndLine) {
  TSimConfig config;
  const Platform::TStatus missing = LoadScenarioFile("/nonexistent/x.scenario", config);
  ASSERT_FALSE(missing);
  // Without a line the description is path, colon, message, and the system's own error text closes
  // it. With a line, as in the second half, the number follows the path: ":3:".
  EXPECT_EQ(missing.Error().Describe(), "/nonexistent/x.scenario: cannot open the scenario file: No such file or directory");
  EXPECT_EQ(missing.Error().Kind, Platform::TErrorKind::NotFound);

  const std::string bad = Testing::PrivateDirectory() + "/line.scenario";
  ASSERT_TRUE(Testing::WriteWholeFile(bad, "[driver]\n\nfscan = fast\n"));
  const Platform::TStatus badLine = LoadScenarioFile(bad, config);
  ASSERT_FALSE(badLine);
  EXPECT_EQ(badLine.Error().Describe(), bad + ":3: fscan 'fast' is not a scan rate from 1 to 65535");
}

// Only a regular file is read, and only one that is small enough: a device or a directory in
// its place is refused before a byte is read, and a file too large before it is read whole.
TEST(Scenario, OnlyARegularFileOfAtMostOneMegabyteIsRead) {
  const std::string folder = Testing::PrivateDirectory() + "/folder.scenario";
  // mkdir fails if the folder exists, so the private directory must not already hold one of this
  // name.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string large = Testing::PrivateDirectory() + "/large.scenario";
  ASSERT_TRUE(Testing::WriteWholeFile(large, "[driver]\n"));
  // truncate lengthens the file here, filling it with zeros up to one byte over the limit, the
  // smallest size that must be refused.
  ASSERT_EQ(truncate(large.c_str(), MaxScenarioSize + 1), 0);
  const struct {
    std::string Path;
    Platform::TErrorKind Kind;
    std::string Text;
  } cases[] = {
      {"/dev/zero", Platform::TErrorKind::Invalid, "/dev/zero: not a regular file (a character device)"},
      {"/dev/null", Platform::TErrorKind::Invalid, "/dev/null: not a regular file (a character device)"},
      {folder, Platform::TErrorKind::Invalid, folder + ": not a regular file (a directory)"},
      {large, Platform::TErrorKind::Limit, large + ": the scenario file is larger than 1 MB"},
  };
  for (const auto& c : cases) {
    // /dev/null has nothing to read and /dev/zero has no end, yet both give the same kind of
    // error: the type of file decides, not its size. The size limit has a kind of its own.
    SCOPED_TRACE(c.Path);
    TSimConfig config;
    const Platform::TStatus loaded = LoadScenarioFile(c.Path, config);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.Error().Kind, c.Kind);
    EXPECT_EQ(loaded.Error().Describe(), c.Text);
  }
}

// What the file holds is shown in a message as it is, bytes that are not text escaped: a zero
// byte does not cut the message short.
TEST(Scenario, BytesThatAreNotTextAreShownEscaped) {
  static constexpr char Line[] = "[cards]\nab\0cd\x7F\\e\xC3\xA9\n";
  // The length is passed because a string built from the bare pointer would end at the zero byte
  // after "ab". The 1 taken off is the literal's own terminator.
  const std::string text(Line, sizeof Line - 1);
  TSimConfig config;
  const Platform::TStatus applied = ApplyScenario(text, config);
  ASSERT_FALSE(applied);
  // The backslash in the text comes out doubled, so a real backslash cannot be mistaken for the
  // start of an escape. The two bytes of the UTF-8 letter are escaped one by one.
  EXPECT_EQ(applied.Error().Message, "expected key = value, found 'ab\\x00cd\\x7f\\\\e\\xc3\\xa9'");
  static constexpr char Section[] = "[card\0 1]\n";
  const Platform::TStatus section = ApplyScenario(std::string(Section, sizeof Section - 1), config);
  ASSERT_FALSE(section);
  EXPECT_NE(section.Error().Message.find("unknown section [card\\x00 1]"), std::string::npos) << section.Error().Message;
}

// Numbers are written in the shortest form that reads back exactly: the defaults n / 10 V read
// as one decimal each, and no digit more.
TEST(Scenario, DefaultsAreWrittenInTheirShortestForm) {
  const std::string written = WriteScenario(TSimConfig());
  for (const char* line :
       {"ad1 = constant 0.1\n", "ad3 = constant 0.3\n", "ad7 = constant 0.7\n", "ad15 = constant 1.5\n"}) {
    SCOPED_TRACE(line);
    // The line break at the end of each searched text does the work: 0.1 followed by more digits
    // would not match.
    EXPECT_NE(written.find(line), std::string::npos) << written.substr(0, 600);
  }
  TGenerator g;
  // 0.30000000000000004 is a double next to 0.3 and needs all its digits to read back. The
  // exponent comes out with two digits, 1e-07, whatever the input had.
  ASSERT_TRUE(ApplyGenerator(g, "sine amplitude=0.30000000000000004 frequency=1e-7 offset=-2.5 phase=33.3"));
  EXPECT_EQ(WriteGenerator(g), "sine amplitude=0.30000000000000004 frequency=1e-07 offset=-2.5 phase=33.3");
}

// The inputs measure -10 to +10 V: a generator that leaves that range is refused, naming it.
TEST(Scenario, AGeneratorMustStayWithinTheInputsRange) {
  // For the waves the limit applies to the sizes of offset and amplitude added, signs aside: 5 + 5
  // = 10 is still accepted, 8 + 5 = 13 is not, and -9.5 with 1 reaches 10.5. The limit itself
  // belongs to the range.
  const struct {
    const char* Text;
    const char* Error;  // null: accepted
  } cases[] = {
      {"constant 10", nullptr},
      {"constant -10", nullptr},
      {"constant 11", "11 V is outside the inputs' range of -10 to +10 V"},
      {"constant volts=-10.5", "-10.5 V is outside the inputs' range of -10 to +10 V"},
      {"sine amplitude=5 offset=5", nullptr},
      {"sine amplitude=8 offset=5", "offset 5 and amplitude 8 reach 13 V, outside the inputs' range of -10 to +10 V"},
      {"square amplitude=-11", "reach 11 V"},
      {"ramp amplitude=10", nullptr},
      {"noise amplitude=1 offset=-9.5", "reach 10.5 V"},
      {"loopback range=4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TGenerator g;
    const Platform::TStatus applied = ApplyGenerator(g, c.Text);
    if (c.Error == nullptr) {
      EXPECT_TRUE(applied) << applied.Error().Message;
    } else {
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.Error().Message.find(c.Error), std::string::npos) << applied.Error().Message;
    }
  }
}

TEST(Scenario, GeneratorNotationRoundTrips) {
  // The writer puts out a kind's parameters in full and in a fixed order, so only texts already in
  // that form come back unchanged.
  const char* texts[] = {
      "constant 2.5",
      "sine amplitude=5 frequency=1 offset=0 phase=0",
      "square amplitude=2 frequency=0.5 offset=1 phase=180",
      "ramp amplitude=10 frequency=0.1 offset=0 phase=0",
      "noise amplitude=0.05 offset=0 seed=7",
      "loopback range=1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TGenerator g;
    ASSERT_TRUE(ApplyGenerator(g, text));
    EXPECT_EQ(WriteGenerator(g), text);
  }
  // A pattern is written in hexadecimal with capital digits, so 0xA5 returns as it was, while a
  // rate stays decimal.
  const char* sources[] = {"pattern 0xA5", "count 10", "walk 2", "loopback"};
  for (const char* text : sources) {
    SCOPED_TRACE(text);
    TDigInSource s;
    ASSERT_TRUE(ApplyDigIn(s, text));
    EXPECT_EQ(WriteDigIn(s), text);
  }
}

}  // namespace
