// RegEdit4_test.cpp - the REGEDIT4 format.
// Reading, errors with their place, writing, and edits that keep the rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/registry/RegEdit4.h"

namespace {

namespace R = Platform::RegEdit4;
using TBytes = std::vector<std::uint8_t>;

// The doubled backslashes are C++ escapes. A key line holds its path with single backslashes,
// unlike a quoted name or string, where the format itself doubles them.
const std::string Dravik = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK";

// The length comes from the view, so zeros inside the text survive. A bare literal would stop at
// its first zero, which is why cases with inner zeros pass a std::string built with a count.
TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }
// A string value's data: its bytes and the terminating zero.
TBytes StringData(std::string_view text) {
  TBytes data = Bytes(text);
  data.push_back(0);
  return data;
}

// A parse failure is recorded but does not end the test: the caller gets an empty document, so its
// later checks run on something valid instead of reading a result that holds no value.
R::TDocument MustParse(const std::string& text) {
  Platform::TResult<R::TDocument> parsed = R::Parse(text);
  if (!parsed) ADD_FAILURE() << "does not parse: " << parsed.Error().Describe() << "\n" << text;
  return parsed ? std::move(parsed).Value() : R::NewDocument();
}

// A file as the registry editor exports it, with every kind of line.
const std::string Exported =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
    "\"DACrange0\"=hex:00,01,02,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n"
    "\"Output3\"=hex:34,12\r\n"
    "\"Text\"=\"say \\\"hi\\\" to C:\\\\temp\"\r\n"
    "\"Count\"=dword:0000000a\r\n"
    "\"List\"=hex(7):61,00,62,00,00,00\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
    "; kept as it is\r\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
    "  17,18,19\r\n"
    "\r\n";

// Write has nothing but the document to work from, so byte equality shows that Parse keeps what
// has no meaning for the values: odd spacing, letter case, comments, mixed line endings and a
// missing final one.
TEST(RegEdit4, ReadingThenWritingGivesBackTheText) {
  const std::string texts[] = {
      Exported,
      "REGEDIT4",
      "REGEDIT4\n",
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=hex:01\n",
      "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=hex:01",                  // no final line ending
      "regedit4   \n  [HKEY_CURRENT_USER\\A]  \n\t\"x\" = hex: 0f , 27 ,\n",  // odd spacing and case
      "REGEDIT4\n[A]\n\"x\"=HEX:0F,\\   \n\n",                              // continued onto a blank line
      "REGEDIT4\n[A]\n\"x\"=hex:\n\"y\"=hex(0):\n\"z\"=-\n[-B]\n\"ignored\"=hex:00\n",
      "REGEDIT4\n[A]\n\"crlf and lf\"=hex:00\r\n\"mixed\"=dword:1\n   \t\n;\n",
      "REGEDIT4\n[A\\B]]\n\"\\n\\r\\0\"=\"\\\\\"\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(R::Write(MustParse(text)), text);
  }
}

// Type and Data are compared only when Present is true; absent cases fill them with 0 and an empty
// list.
struct TReadCase {
  const char* Name;
  std::string Text;
  std::string Key;
  std::string Value;
  bool Present;
  std::uint32_t Type;
  TBytes Data;
};

// The lines count from top to bottom, as an import would apply them: a later value replaces an
// earlier one of the same name in any letter case, and a removal line undoes what stands above it
// but not what follows.
TEST(RegEdit4, ValuesReadAsAnImportWouldLeaveThem) {
  const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n";
  const std::string key = "HKEY_LOCAL_MACHINE\\K";
  // A dword is stored low byte first and padded on the left: dword:1234 is 0x00001234 and so gives
  // 34 12 00 00. The number in hex(...) is hexadecimal too, so hex(b) is type 11. The continued
  // value has 23 bytes on its first line and 3 on the second, together 0 to 25.
  const TReadCase cases[] = {
      {"binary", Exported, Dravik, "Output3", true, R::TypeBinary, {0x34, 0x12}},
      {"string with escapes", Exported, Dravik, "Text", true, R::TypeString, StringData("say \"hi\" to C:\\temp")},
      {"dword, low byte first", Exported, Dravik, "Count", true, R::TypeDword, {0x0a, 0, 0, 0}},
      {"typed hex", Exported, Dravik, "List", true, R::TypeMultiString, {0x61, 0, 0x62, 0, 0, 0}},
      {"default value", Exported, Dravik, "", true, R::TypeString, StringData("default")},
      {"continued hex", Exported, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Long", true, R::TypeBinary,
       [] { TBytes b; for (int i = 0; i < 26; ++i) b.push_back(static_cast<std::uint8_t>(i)); return b; }()},
      {"key and name in another case", Exported, "hkey_local_machine\\software\\corvane\\dravik", "OUTPUT3", true,
       R::TypeBinary, {0x34, 0x12}},
      {"absent name", Exported, Dravik, "Output2", false, 0, {}},
      {"name of another key", Exported, Dravik, "Long", false, 0, {}},
      {"one-digit bytes and spaces", head + "\"v\" = hex: f , 1 ,\n", key, "v", true, R::TypeBinary, {0x0f, 0x01}},
      {"short dword", head + "\"v\"=dword:1234\n", key, "v", true, R::TypeDword, {0x34, 0x12, 0, 0}},
      {"empty hex", head + "\"v\"=hex:\n", key, "v", true, R::TypeBinary, {}},
      {"type in hex digits", head + "\"v\"=hex(b):01,02,03,04,05,06,07,08\n", key, "v", true, 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"the later of two wins", head + "\"v\"=hex:01\n\"V\"=hex:02\n", key, "v", true, R::TypeBinary, {2}},
      {"sections of one key merge", head + "\"v\"=hex:01\n[HKEY_LOCAL_MACHINE\\Other]\n[HKEY_LOCAL_MACHINE\\K]\n\"w\"=hex:02\n",
       key, "v", true, R::TypeBinary, {1}},
      {"trailing backslash in the key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\\]\n\"v\"=hex:05\n", key, "v", true, R::TypeBinary, {5}},
      {"removed value", head + "\"v\"=hex:01\n\"v\"=-\n", key, "v", false, 0, {}},
      {"set again after removal", head + "\"v\"=-\n\"v\"=hex:03\n", key, "v", true, R::TypeBinary, {3}},
      {"removed key", head + "\"v\"=hex:01\n[-HKEY_LOCAL_MACHINE\\K]\n", key, "v", false, 0, {}},
      {"removed parent", head + "\"v\"=hex:01\n[-HKEY_LOCAL_MACHINE]\n", key, "v", false, 0, {}},
      {"values under a removal line belong to nobody", "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\K]\n\"v\"=hex:01\n", key, "v",
       false, 0, {}},
      {"removal of a sibling with a longer name", head + "\"v\"=hex:01\n[-HKEY_LOCAL_MACHINE\\K2]\n", key, "v", true,
       R::TypeBinary, {1}},
      {"name with escapes", head + "\"a\\\"b\\\\c\"=hex:07\n", key, "a\"b\\c", true, R::TypeBinary, {7}},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const R::TDocument document = MustParse(c.Text);
    // The entry belongs to the document, so the document is kept in a local for as long as the
    // pointer is used. Null means that the value is not there after all lines have been applied.
    const R::TEntry* value = R::FindValue(document, c.Key, c.Value);
    // An ASSERT, not an EXPECT: with a null pointer where a value was expected, the comparisons
    // below would dereference it.
    ASSERT_EQ(value != nullptr, c.Present);
    if (!c.Present) continue;
    EXPECT_EQ(value->Type, c.Type);
    EXPECT_EQ(value->Data, c.Data);
  }
}

// A key exists through its own section or through one below it. With [A\B] followed by [-A\B], B
// is gone but the A made on the way stays, while [-A] takes B along.
TEST(RegEdit4, KeysExistAsAnImportWouldLeaveThem) {
  struct TCase {
    const char* Text;
    const char* Key;
    bool Exists;
  };
  // Paths are compared by whole components and without regard to case: a section for AB does not
  // make A exist, though A is a prefix of its name.
  const TCase cases[] = {
      {"REGEDIT4\n", "HKEY_LOCAL_MACHINE\\A", false},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", "hkey_local_machine\\a", true},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\B]\n", "HKEY_LOCAL_MACHINE\\A", true},  // a parent made by its child
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\AB]\n", "HKEY_LOCAL_MACHINE\\A", false},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n[-HKEY_LOCAL_MACHINE\\A]\n", "HKEY_LOCAL_MACHINE\\A", false},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\B]\n[-HKEY_LOCAL_MACHINE\\A]\n", "HKEY_LOCAL_MACHINE\\A\\B", false},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\B]\n[-HKEY_LOCAL_MACHINE\\A\\B]\n", "HKEY_LOCAL_MACHINE\\A", true},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n[HKEY_LOCAL_MACHINE\\A]\n", "HKEY_LOCAL_MACHINE\\A", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(R::KeyExists(MustParse(c.Text), c.Key), c.Exists);
  }
}

// Line and Column count from 1. WhatContains is a part of the message, so the wording around it
// may change without breaking a case.
struct TErrorCase {
  std::string Text;
  int Line;
  int Column;
  const char* WhatContains;
};

TEST(RegEdit4, MalformedTextIsReportedWithItsLineAndColumn) {
  const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n";
  const TErrorCase cases[] = {
      {"", 1, 1, "empty"},
      {"REGEDIT5\n", 1, 1, "neither REGEDIT4 nor Windows Registry Editor Version 5.00, but \"REGEDIT5\""},
      {"Windows Registry Editor Version 4.00\r\n", 1, 1, "neither REGEDIT4"},
      {"\xEF\xBB\xBFREGEDIT4\n", 1, 1, "neither REGEDIT4"},
      {"REGEDIT4x\n", 1, 9, "neither REGEDIT4"},
      {"Windows Registry Editor Version 5.000\n", 1, 37, "neither REGEDIT4"},
      {"REGEDIT4\n\"v\"=hex:00\n", 2, 1, "before the first key"},
      {"REGEDIT4\nwhat\n", 2, 1, "found 'w'"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\n", 2, 22, "must end with ']'"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\K] x\n", 2, 25, "must end with ']'"},
      {"REGEDIT4\n[]\n", 2, 2, "empty key path"},
      {"REGEDIT4\n[-]\n", 2, 2, "empty key path"},
      {head + "\"v=hex:00\n", 3, 1, "unterminated value name"},
      {head + "\"v\"hex:00\n", 3, 4, "expected '='"},
      {head + "@\n", 3, 2, "default value @: expected '='"},
      {head + "\"v\"=\n", 3, 5, "expected the value's data"},
      {head + "\"v\"=hex:0g\n", 3, 10, "value \"v\": expected ',' between bytes, found 'g'"},
      {head + "\"v\"=hex:123\n", 3, 11, "expected ','"},
      {head + "\"v\"=hex:00,,01\n", 3, 12, "expected a hex byte, found ','"},
      {head + "\"v\"=hex:,\n", 3, 9, "expected a hex byte"},
      {head + "\"v\"=hex:00,\\\n  zz\n", 4, 3, "expected a hex byte, found 'z'"},
      {head + "\"v\"=hex:00,\\\n", 3, 12, "continues past the end of the file"},
      {head + "\"v\"=hex(7:00\n", 3, 10, "expected \"):\""},
      {head + "\"v\"=hex():00\n", 3, 9, "hex digits of a value type"},
      {head + "\"v\"=dword:\n", 3, 11, "hex digits of a dword"},
      {head + "\"v\"=dword:123456789\n", 3, 19, "more than 8 hex digits"},
      {head + "\"v\"=dword:12 3\n", 3, 14, "after the value"},
      {head + "\"v\"=qword:01\n", 3, 5, "unknown kind of data"},
      {head + "\"v\"=12\n", 3, 5, "unknown kind of data"},
      {head + "\"v\"=\"text\" more\n", 3, 12, "unexpected 'm' after the value"},
      {head + "\"v\"=\"text\n", 3, 5, "unterminated string"},
      {head + "\"v\"=\"a\\q\"\n", 3, 8, "unknown escape \\q"},
      {head + "\"v\"=-x\n", 3, 6, "after the value"},
      {head + "\"v\"=hex:00\r\r\n", 3, 11, "byte 0x0d"},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const Platform::TResult<R::TDocument> parsed = R::Parse(c.Text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().Kind, Platform::TErrorKind::Format);
    EXPECT_EQ(parsed.Error().Line, c.Line);
    EXPECT_EQ(parsed.Error().Column, c.Column);
    EXPECT_NE(parsed.Error().Message.find(c.WhatContains), std::string::npos) << parsed.Error().Message;
  }
}

// Describe puts in front of the message just those parts that are set, so the test fills the
// fields one at a time: file, then line, then column.
TEST(RegEdit4, AnErrorDescribesItsPlace) {
  R::TError error;
  error.Message = "bad";
  EXPECT_EQ(error.Describe(), "bad");
  error.File = "/x/registry.reg";
  EXPECT_EQ(error.Describe(), "/x/registry.reg: bad");
  error.Line = 3;
  EXPECT_EQ(error.Describe(), "/x/registry.reg:3: bad");
  error.Column = 7;
  EXPECT_EQ(error.Describe(), "/x/registry.reg:3:7: bad");
}

// The short forms are used only when they lose nothing. A string is quoted if it ends in its
// single zero and has no line feed; otherwise it is written as hex(1). A dword needs exactly four
// bytes, or it becomes hex(4).
TEST(RegEdit4, ValuesAreFormattedAsTheRegistryEditorWritesThem) {
  struct TCase {
    const char* Name;
    std::string ValueName;
    std::uint32_t Type;
    TBytes Data;
    std::string Expected;
  };
  // A dword's bytes are turned round for writing: 0a 0b 0c fd becomes dword:fd0c0b0a. Names have
  // no hex form to fall back on, so a line feed in a name is written as the escape \n, while one
  // in the data switches the value to hex(1).
  const TCase cases[] = {
      {"binary", "Output3", R::TypeBinary, {0x34, 0x12}, "\"Output3\"=hex:34,12\r\n"},
      {"empty binary", "e", R::TypeBinary, {}, "\"e\"=hex:\r\n"},
      {"dword", "d", R::TypeDword, {0x0a, 0x0b, 0x0c, 0xfd}, "\"d\"=dword:fd0c0b0a\r\n"},
      {"dword of another size", "d", R::TypeDword, {1, 2}, "\"d\"=hex(4):01,02\r\n"},
      {"plain string", "s", R::TypeString, Bytes(std::string("a\"b\\c\0", 6)), "\"s\"=\"a\\\"b\\\\c\"\r\n"},
      {"string with a line feed", "s", R::TypeString, Bytes(std::string("a\nb\0", 4)), "\"s\"=hex(1):61,0a,62,00\r\n"},
      {"string without its zero", "s", R::TypeString, Bytes("ab"), "\"s\"=hex(1):61,62\r\n"},
      {"string with an inner zero", "s", R::TypeString, Bytes(std::string("a\0b\0", 4)), "\"s\"=hex(1):61,00,62,00\r\n"},
      {"expandable string", "x", R::TypeExpandString, Bytes(std::string("%A%\0", 4)), "\"x\"=hex(2):25,41,25,00\r\n"},
      {"type above 9", "q", 11, {1, 0, 0, 0, 0, 0, 0, 0}, "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n"},
      {"type 0", "n", R::TypeNone, {}, "\"n\"=hex(0):\r\n"},
      {"default value", "", R::TypeBinary, {1}, "@=hex:01\r\n"},
      {"name with quote, backslash and line feed", "a\"b\\c\nd", R::TypeBinary, {1},
       "\"a\\\"b\\\\c\\nd\"=hex:01\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(R::FormatValue(c.ValueName, c.Type, c.Data, "\r\n"), c.Expected);
  }
  // The line ending is the caller's choice, so that an added line can match the file it goes into.
  EXPECT_EQ(R::FormatValue("v", R::TypeBinary, TBytes{1}, "\n"), "\"v\"=hex:01\n");
  EXPECT_EQ(R::FormatKey(Dravik, "\n"), "[" + Dravik + "]\n");
}

TEST(RegEdit4, LongHexIsContinuedWithinEightyColumns) {
  TBytes data(100);
  // Multiplying by 7 and keeping the low byte gives 100 different values (byte 37 is 259, cut to
  // 3), so a byte lost, repeated or swapped at a line break shows up in the final comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = R::FormatValue("Long value name", R::TypeBinary, data, "\r\n");
  std::size_t lines = 0;
  // The step is taken at the end of the body, where start moves past the line ending just found.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    // Must stop the test: npos plus 2 wraps round to 1, and the loop would start again near the
    // beginning of the text.
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 80u);
    // The comma and backslash mark a line that goes on, so they are required on all lines but the
    // last, where a backslash would make the parser look for more data.
    const bool last = end + 2 == text.size();
    if (!last) {
      EXPECT_EQ(line.substr(line.size() - 2), ",\\");
    }
    if (lines > 0) {
      EXPECT_EQ(line.substr(0, 2), "  ");
    }
    ++lines;
    start = end + 2;
  }
  // A hundred bytes take 299 characters with their commas, more than three lines of 80 can hold.
  EXPECT_GT(lines, 3u);
  const R::TDocument document = MustParse("REGEDIT4\r\n[K]\r\n" + text);
  const R::TEntry* value = R::FindValue(document, "K", "Long value name");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->Data, data);
}

TEST(RegEdit4, WrittenValuesReadBackTheSame) {
  // A fixed seed makes the run repeatable: a value that fails once fails again with the same name
  // and data.
  std::mt19937 random(2208);
  struct TValue {
    std::string Name;
    std::uint32_t Type;
    TBytes Data;
  };
  std::vector<TValue> values;
  const std::uint32_t types[] = {R::TypeNone, R::TypeString, R::TypeExpandString, R::TypeBinary, R::TypeDword,
                                 R::TypeMultiString, 11, 0xFFFFFFFFu};
  for (int i = 0; i < 200; ++i) {
    TValue value;
    const std::size_t nameSize = random() % 12;
    // Any byte may occur in a name, including quotes, backslashes, line feeds and zeros, so the
    // escapes for names are exercised along with the data.
    for (std::size_t k = 0; k < nameSize; ++k) value.Name += static_cast<char>(random() % 256);
    // Names are matched without regard to case and the later of two equal ones wins, so a clash
    // would make the check of the earlier value fail. The index after the last # rules that out.
    value.Name += '#';  // distinct names
    value.Name += std::to_string(i);
    value.Type = types[random() % std::size(types)];
    // About half of the dwords get four bytes and take the dword: form; the others get a random
    // size below 300 and mostly have to be written as hex(4).
    const std::size_t size = value.Type == R::TypeDword && random() % 2 ? 4 : random() % 300;
    for (std::size_t k = 0; k < size; ++k) value.Data.push_back(static_cast<std::uint8_t>(random() % 256));
    // Random bytes rarely end in their one and only zero, so without this branch the quoted form
    // would hardly be reached. The name serves as the text and brings its quotes and backslashes
    // with it.
    if (value.Type == R::TypeString && random() % 2) {  // strings as they usually are
      value.Data.assign(value.Name.begin(), value.Name.end());
      value.Data.push_back(0);
    }
    values.push_back(value);
  }
  for (const char* lineEnding : {"\r\n", "\n"}) {
    SCOPED_TRACE(lineEnding);
    R::TDocument document = R::NewDocument(lineEnding);
    for (const TValue& value : values) ASSERT_TRUE(R::SetValue(document, Dravik, value.Name, value.Type, value.Data));
    // The values are looked up in a second document, parsed from the written text, so nothing kept
    // in the first one can hide a loss in writing.
    const R::TDocument read = MustParse(R::Write(document));
    for (const TValue& value : values) {
      SCOPED_TRACE(value.Name);
      const R::TEntry* entry = R::FindValue(read, Dravik, value.Name);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->Type, value.Type);
      EXPECT_EQ(entry->Data, value.Data);
    }
  }
}

// Edits change only their own lines; the text they leave is given whole.
TEST(RegEdit4, EditsKeepEveryOtherLine) {
  // Holds what an edit could damage: a comment before and after the values, a value that runs over
  // two lines, and a second key behind the one being edited.
  const std::string foreign =
      "REGEDIT4\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
      "; our key, with a comment\r\n"
      "\"Foreign\"=dword:00000001\r\n"
      "\"Output0\"=hex:01,\\\r\n"
      "  00\r\n"
      "; trailing comment\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Else]\r\n"
      "\"x\"=\"y\"\r\n";
  const TBytes word = {0x34, 0x12};
  struct TCase {
    const char* Name;
    std::string Text;
    // Edits the document in place. Most cases ignore the return value of the call, as the expected
    // text shows whether it took effect.
    std::function<void(R::TDocument&)> Edit;
    std::string Expected;
  };
  // A replaced value keeps its place but takes the new spelling of its name, and both lines of the
  // continued Output0 go. A new value follows the key's last value, ahead of the trailing comment.
  // A new section is put at the end with a blank line before and after it. Where a removal line
  // comes last, the new value or section goes behind it, since the removal would otherwise undo it
  // on reading.
  const TCase cases[] = {
      {"replace a value in place", foreign,
       [&](R::TDocument& d) { R::SetValue(d, Dravik, "output0", R::TypeBinary, word); },
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n; our key, with a comment\r\n"
       "\"Foreign\"=dword:00000001\r\n\"output0\"=hex:34,12\r\n; trailing comment\r\n\r\n"
       "[HKEY_CURRENT_USER\\Software\\Else]\r\n\"x\"=\"y\"\r\n"},
      {"add after the key's last value", foreign,
       [&](R::TDocument& d) { R::SetValue(d, Dravik, "Output1", R::TypeBinary, word); },
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n; our key, with a comment\r\n"
       "\"Foreign\"=dword:00000001\r\n\"Output0\"=hex:01,\\\r\n  00\r\n\"Output1\"=hex:34,12\r\n; trailing comment\r\n"
       "\r\n[HKEY_CURRENT_USER\\Software\\Else]\r\n\"x\"=\"y\"\r\n"},
      {"add a key at the end", foreign,
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\New", "v", R::TypeBinary, word); },
       foreign + "\r\n[HKEY_LOCAL_MACHINE\\New]\r\n\"v\"=hex:34,12\r\n\r\n"},
      {"add to a file without its last line ending", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:01",
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\K", "b", R::TypeBinary, word); },
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:01\n\"b\"=hex:34,12\n"},
      {"replace the last line, which has no line ending", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:01",
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\K", "a", R::TypeBinary, word); },
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:34,12"},
      {"a key made by its subkey gets a section of its own", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K\\Sub]\n",
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\K", "a", R::TypeBinary, word); },
       "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K\\Sub]\n\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:34,12\n\n"},
      {"a value removed in the file is set after the removal", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=-\n\n",
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\K", "a", R::TypeBinary, word); },
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=-\n\"a\"=hex:34,12\n\n"},
      {"a key removed in the file gets a new section", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n[-HKEY_LOCAL_MACHINE\\K]\n",
       [&](R::TDocument& d) { R::SetValue(d, "HKEY_LOCAL_MACHINE\\K", "a", R::TypeBinary, word); },
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n[-HKEY_LOCAL_MACHINE\\K]\n\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=hex:34,12\n\n"},
      {"create a key that is there", foreign, [&](R::TDocument& d) { R::CreateKey(d, Dravik); }, foreign},
      {"create a key in an empty file", "REGEDIT4\r\n", [&](R::TDocument& d) { R::CreateKey(d, Dravik); },
       "REGEDIT4\r\n\r\n[" + Dravik + "]\r\n\r\n"},
      {"delete a value", foreign, [&](R::TDocument& d) { EXPECT_TRUE(R::DeleteValue(d, Dravik, "Foreign")); },
       "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n; our key, with a comment\r\n"
       "\"Output0\"=hex:01,\\\r\n  00\r\n; trailing comment\r\n\r\n"
       "[HKEY_CURRENT_USER\\Software\\Else]\r\n\"x\"=\"y\"\r\n"},
      {"delete a key", foreign, [&](R::TDocument& d) { EXPECT_TRUE(R::DeleteKey(d, Dravik)); },
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Else]\r\n\"x\"=\"y\"\r\n"},
      {"a key with a subkey is not deleted", "REGEDIT4\n[A]\n[A\\B]\n", [&](R::TDocument& d) { EXPECT_FALSE(R::DeleteKey(d, "A")); },
       "REGEDIT4\n[A]\n[A\\B]\n"},
      {"a key whose subkey section is removed later is not deleted either", "REGEDIT4\n[A]\n[A\\B]\n[-A\\B]\n",
       [&](R::TDocument& d) { EXPECT_FALSE(R::DeleteKey(d, "A")); }, "REGEDIT4\n[A]\n[A\\B]\n[-A\\B]\n"},
      {"an absent key is not deleted", "REGEDIT4\n[A]\n", [&](R::TDocument& d) { EXPECT_FALSE(R::DeleteKey(d, "B")); },
       "REGEDIT4\n[A]\n"},
      {"paths a key line cannot carry are refused", "REGEDIT4\n", [&](R::TDocument& d) {
         // The path -A would read back as the removal of A, a line feed would break the key line
         // in two, and an empty path is one that Parse rejects. The edit is refused and the text
         // stays as it was.
         EXPECT_FALSE(R::SetValue(d, "-A", "v", R::TypeBinary, word));
         EXPECT_FALSE(R::SetValue(d, "A\nB", "v", R::TypeBinary, word));
         EXPECT_FALSE(R::CreateKey(d, ""));
       },
       "REGEDIT4\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    R::TDocument document = MustParse(c.Text);
    c.Edit(document);
    const std::string written = R::Write(document);
    EXPECT_EQ(written, c.Expected);
    // An edit must also leave a file that can be read again, whatever its expected text says.
    EXPECT_TRUE(R::Parse(written));
  }
}

// Version 5 as the registry editor exports it, in the encodings it writes: the literals below
// are the compiler's UTF-16 and UTF-8, not ours.
std::string Utf16File(const std::u16string& text) {
  // FF FE is the byte order mark of UTF-16LE. The units follow with the low byte first, so the
  // euro sign U+20AC becomes AC 20.
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}
// A std::u8string does not convert to std::string, as its characters are char8_t; the bytes are
// copied unchanged.
std::string Utf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }
// A std::string argument picks this overload over the string_view one, because it needs no
// conversion. A plain literal would be ambiguous between the two from here on.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The hex(2) bytes are UTF-16LE text: 25 00, 41 00, 25 00, AC 20 and 00 00 spell %A% and a euro
// sign with the final zero.
const std::u16string Version5Wide =
    u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
    u"\"Name\"=\"Gr\u00FC\u00DFe \u20AC\"\r\n\"Count\"=dword:0000000a\r\n"
    u"\"Path\"=hex(2):25,00,41,00,25,00,ac,20,00,00\r\n\r\n";
// The same text as the wide literal. The hex(2) data stay UTF-16LE here too: in version 5 they do
// not follow the encoding of the file.
const std::u8string Version5Narrow =
    u8"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
    u8"\"Name\"=\"Gr\u00FC\u00DFe \u20AC\"\r\n\"Count\"=dword:0000000a\r\n"
    u8"\"Path\"=hex(2):25,00,41,00,25,00,ac,20,00,00\r\n\r\n";

TEST(RegEdit4, Version5ReadsAndSavesBackInItsOwnEncoding) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    R::TEncoding Encoding;
  };
  // The first bytes decide the encoding: FF FE means UTF-16LE, EF BB BF is UTF-8 with a mark, and
  // without either the file is taken as plain bytes.
  const TCase cases[] = {
      {"UTF-16LE", Utf16File(Version5Wide), R::TEncoding::Utf16Le},
      {"UTF-8", Utf8(Version5Narrow), R::TEncoding::Bytes},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + Utf8(Version5Narrow), R::TEncoding::Utf8WithMark},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // ParseFile takes the raw bytes of a file and deals with mark and encoding itself; Parse,
    // given a text that starts with the UTF-8 mark, reports a bad first line.
    auto parsed = R::ParseFile(c.Bytes);
    ASSERT_TRUE(parsed) << parsed.Error().Describe();
    R::TDocument document = std::move(parsed).Value();
    EXPECT_EQ(document.Version, R::TVersion::Version5);
    EXPECT_EQ(document.Encoding, c.Encoding);
    // Strings as UTF-8 in the document, the hex(2) data from its UTF-16LE too.
    const R::TEntry* name = R::FindValue(document, Dravik, "Name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Data, Bytes(Utf8(u8"Gr\u00FC\u00DFe \u20AC") + std::string(1, '\0')));
    const R::TEntry* path = R::FindValue(document, Dravik, "Path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->Type, R::TypeExpandString);
    // The ten bytes of hex(2) data become seven in the document: three for %A%, three for the euro
    // sign in UTF-8 and the zero.
    EXPECT_EQ(path->Data, Bytes(Utf8(u8"%A%\u20AC") + std::string(1, '\0')));
    // Without an edit the save gives back the file byte for byte, its mark included.
    EXPECT_EQ(*R::WriteFile(document), c.Bytes);

    // A save changes only its lines, in the file's own version and encoding.
    const std::vector<std::uint8_t> eleven{11, 0, 0, 0};
    ASSERT_TRUE(R::SetValue(document, Dravik, "Count", R::TypeDword, eleven));
    // One zero ends the string and the other ends the list. The four bytes C3 A9 00 00 become
    // three UTF-16 units in the file: e9,00,00,00,00,00.
    const std::string multi = Utf8(u8"\u00E9") + std::string(1, '\0') + std::string(1, '\0');
    ASSERT_TRUE(R::SetValue(document, Dravik, "List", R::TypeMultiString, Bytes(multi)));
    const std::u16string wideAfter =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
        u"\"Name\"=\"Gr\u00FC\u00DFe \u20AC\"\r\n\"Count\"=dword:0000000b\r\n"
        u"\"Path\"=hex(2):25,00,41,00,25,00,ac,20,00,00\r\n\"List\"=hex(7):e9,00,00,00,00,00\r\n\r\n";
    const std::u8string narrowAfter =
        u8"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DRAVIK]\r\n"
        u8"\"Name\"=\"Gr\u00FC\u00DFe \u20AC\"\r\n\"Count\"=dword:0000000b\r\n"
        u8"\"Path\"=hex(2):25,00,41,00,25,00,ac,20,00,00\r\n\"List\"=hex(7):e9,00,00,00,00,00\r\n\r\n";
    // The expected bytes come from the literals and not from WriteFile, so a fault shared by
    // reading and writing cannot cancel itself out.
    const std::string expected = c.Encoding == R::TEncoding::Utf16Le ? Utf16File(wideAfter)
                                 : c.Encoding == R::TEncoding::Utf8WithMark ? "\xEF\xBB\xBF" + Utf8(narrowAfter)
                                                                            : Utf8(narrowAfter);
    EXPECT_EQ(*R::WriteFile(document), expected);
    // And reads back as what was set.
    const auto again = R::ParseFile(expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(R::FindValue(*again, Dravik, "List")->Data, Bytes(multi));
  }
  // A REGEDIT4 file stays as it was: its hex(7) data are its bytes.
  const std::string four = "REGEDIT4\r\n\r\n[" + Dravik + "]\r\n\"List\"=hex(7):61,00,00\r\n";
  const auto parsed = R::ParseFile(four);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Version, R::TVersion::Regedit4);
  EXPECT_EQ(R::FindValue(*parsed, Dravik, "List")->Data, (std::vector<std::uint8_t>{0x61, 0, 0}));
  EXPECT_EQ(*R::WriteFile(*parsed), four);
}

TEST(RegEdit4, AFileThatDoesNotReadIsNamedWithWhatWasFound) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Message;
  };
  // Faults in the encoding are given as a byte offset from 0, mark included: the mark and the
  // seven letters of "Windows" take 16 bytes, so the odd byte is at 16. Faults in the text are
  // given as line and column; for hex(2):00, one byte and so no full unit, the column is 14, just
  // past the data.
  const TCase cases[] = {
      {"another version in UTF-16LE", Utf16File(u"Windows Registry Editor Version 6.00\r\n"),
       "1:1: the first line is neither REGEDIT4 nor Windows Registry Editor Version 5.00, but \"Windows Registry "
       "Editor Version 6.00\" (a file in UTF-16LE)"},
      {"a bad line in version 5", Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\nwhat\r\n"),
       "3:1: expected a key line \"[...]\", a value, a comment ';' or a blank line, found 'w' (a version 5 file in "
       "UTF-16LE)"},
      {"a bad line in version 5 in UTF-8", "Windows Registry Editor Version 5.00\r\n[K]\r\n\"v\"=hex(2):00\r\n",
       "3:14: value \"v\": the data of hex(2) is not UTF-16LE text, as a version 5 file holds it (a version 5 file)"},
      {"UTF-16 big-endian", "\xFE\xFF" + std::string("\0W", 2),
       "the file is in UTF-16 big-endian, which the registry editor does not write; save it as UTF-16LE or UTF-8"},
      {"an odd number of bytes", Utf16File(u"Windows") + "x",
       "the file in UTF-16LE has a bad character at byte 16 (an unpaired surrogate, or an odd number of bytes)"},
      {"an unpaired surrogate", Utf16File(u"W") + std::string("\x00\xD8", 2) + Utf16File(u"x").substr(2),
       "the file in UTF-16LE has a bad character at byte 4 (an unpaired surrogate, or an odd number of bytes)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto parsed = R::ParseFile(c.Bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().Describe(), c.Message);
  }
  // Text that version 5 cannot hold is refused at the edit, and nothing changes.
  auto document = *R::ParseFile(Utf16File(Version5Wide));
  // E9 opens a three-byte sequence in UTF-8, and the zero after it cannot continue one, so these
  // bytes are not UTF-8 text.
  const std::vector<std::uint8_t> latin1{'a', 0xE9, 0};
  EXPECT_FALSE(R::SetValue(document, Dravik, "Name", R::TypeString, latin1));
  EXPECT_EQ(*R::WriteFile(document), Utf16File(Version5Wide));
  // A REGEDIT4 file in UTF-16LE takes the bytes, but cannot be saved with them.
  auto four = *R::ParseFile(Utf16File(u"REGEDIT4\r\n\r\n[K]\r\n"));
  // REGEDIT4 data are plain bytes, so the edit has no reason to refuse them. The trouble comes
  // with the save, which has to turn the document from UTF-8 into UTF-16LE and reports an error
  // when it cannot.
  ASSERT_TRUE(R::SetValue(four, "K", "Name", R::TypeString, latin1));
  const auto written = R::WriteFile(four);
  ASSERT_FALSE(written);
  EXPECT_NE(written.Error().Message.find("not UTF-8 text"), std::string::npos);
}

// Version 5 holds strings as UTF-16LE and a document as UTF-8: both ways, at the edges of the
// encodings. An overlong UTF-8 form (E0 81 81 for 'A') and a high surrogate followed by another
// high one are refused; U+0800, the first character of three UTF-8 bytes, converts.
TEST(RegEdit4, Version5TextConvertsAtTheEdgesOfTheEncodings) {
  struct TUtf8Case {
    const char* Name;
    std::string Text;  // a string value's bytes, without its null
    const char* Hex;   // the hex(1) line's data, or null when the edit is refused
  };
  // DF BF is the last two-byte form: 1F shifted by 6 plus 3F is 7FF, stored as ff,07. U+10000 is
  // the first that needs a pair, D800 DC00, stored as 00,d8,00,dc. E0 9F BF also works out to 7FF,
  // but in three bytes where two would do, and ED A0 80 works out to D800, which is a surrogate
  // and no character.
  const TUtf8Case sets[] = {
      {"U+0800", "\xE0\xA0\x80", "00,08,00,00"},
      {"U+07FF", "\xDF\xBF", "ff,07,00,00"},
      {"U+10000", "\xF0\x90\x80\x80", "00,d8,00,dc,00,00"},
      {"overlong 'A'", "\xE0\x81\x81", nullptr},
      {"overlong U+07FF", "\xE0\x9F\xBF", nullptr},
      {"an encoded surrogate", "\xED\xA0\x80", nullptr},
      {"a sequence cut short", "a\xE0\xA0", nullptr},
  };
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[" + Dravik + "]\r\n";
  for (const TUtf8Case& c : sets) {
    SCOPED_TRACE(c.Name);
    // Parsed anew for each case, so an accepted value from one case cannot show up in the text
    // expected of the next.
    auto document = *R::ParseFile(header);
    const std::string data = c.Text + std::string(1, '\0');
    // An expandable string is written as hex(2) whatever it contains, which lays the UTF-16 units
    // open; an ordinary string like these would be quoted and hide them. The return value has to
    // agree with the table: a null Hex stands for a refusal.
    ASSERT_EQ(R::SetValue(document, Dravik, "Text", R::TypeExpandString, Bytes(data)), c.Hex != nullptr);
    if (c.Hex == nullptr) {
      EXPECT_EQ(*R::WriteFile(document), header) << "nothing changed";
      continue;
    }
    const std::string line = "\"Text\"=hex(2):" + std::string(c.Hex) + "\r\n";
    EXPECT_EQ(*R::WriteFile(document), header + line);
    // The way back starts from the expected line, so reading is tested on its own and must give
    // the very UTF-8 bytes that were set.
    const auto read = R::ParseFile(header + line);
    ASSERT_TRUE(read) << read.Error().Describe();
    EXPECT_EQ(R::FindValue(*read, Dravik, "Text")->Data, Bytes(data));
  }

  struct TUtf16Case {
    const char* Name;
    const char* Hex;
    bool Reads;
  };
  // In the pair, D83D and DE00 give 10000 + (3D shifted by 10) + 200 = 1F600, all in hex. With
  // D83D D83D DE00 the second high unit does have its low one, so a reader that just skipped the
  // first would accept the text; it has to be refused because of that first unit.
  const TUtf16Case reads[] = {
      {"U+0800", "00,08,00,00", true},
      {"a pair", "3d,d8,00,de,00,00", true},
      {"a high surrogate, then another", "3d,d8,3d,d8,00,de,00,00", false},
      {"a high surrogate at the end", "41,00,3d,d8", false},
      {"a low surrogate alone", "00,de,00,00", false},
  };
  for (const TUtf16Case& c : reads) {
    SCOPED_TRACE(c.Name);
    const std::string text = header + "\"Text\"=hex(1):" + c.Hex + "\r\n";
    // The line is tried as plain bytes and as UTF-16LE, with the same result expected from both.
    // Widening it character by character is enough, because the text is pure ASCII.
    for (const std::string& bytes : {text, Utf16File(std::u16string(text.begin(), text.end()))}) {
      const auto read = R::ParseFile(bytes);
      EXPECT_EQ(static_cast<bool>(read), c.Reads) << (read ? "" : read.Error().Describe());
      if (!read) {
        EXPECT_NE(read.Error().Message.find("is not UTF-16LE text"), std::string::npos) << read.Error().Describe();
      }
    }
  }
  // And the file itself in UTF-16LE: the same two highs in its text.
  const auto file = R::ParseFile(Utf16File(u"W") + std::string("\x3D\xD8\x3D\xD8", 4) + Utf16File(u"x").substr(2));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.Error().Describe(),
            "the file in UTF-16LE has a bad character at byte 4 (an unpaired surrogate, or an odd number of bytes)");
  // U+0800 stands both in the name and in the data, so both have to be converted to E0 A0 80; the
  // lookup below uses the UTF-8 form of the name.
  const auto wide = R::ParseFile(Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[K]\r\n\"\u0800\"=\"\u0800\"\r\n"));
  ASSERT_TRUE(wide) << wide.Error().Describe();
  EXPECT_EQ(R::FindValue(*wide, "K", "\xE0\xA0\x80")->Data, Bytes("\xE0\xA0\x80" + std::string(1, '\0')));
}

}  // namespace
