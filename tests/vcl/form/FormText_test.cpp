// FormText_test.cpp - the text form format alone.
// The tree it reads, errors with their place, limits, strings and bit-exact doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "vcl/form/FormText.h"

namespace {

namespace F = Vcl::FormText;

// This text is in the writer's own layout, so it is both input and expected output: two-space
// indents, one space around "=", lower-case keywords and \n line ends all matter. The first test
// also counts its lines and columns, so a line added or moved here changes the numbers expected
// there.
const std::string Canonical =
    "object Form1: TMainForm\n"
    "  Left = 0\n"
    "  Caption = 'Cards'\n"
    "  object KM22081: TKM2208\n"
    "    Active = True\n"
    "    SelectedCard = -2\n"
    "    Hint = 'it''s'#13#10'two lines'\n"
    "    AnalogOut.Output01 = 1.5\n"
    "    AnalogOut.Output02 = -0.0\n"
    "    AnalogOut.Output03 = 1e-300\n"
    "    OnActivate = KM22081Activate\n"
    "  end\n"
    "  object Other: TKM2208\n"
    "  end\n"
    "end\n";

// A parse error is reported with ADD_FAILURE because the ASSERT macros only work in functions that
// return void. The test then goes on with an empty TObject, so a caller that indexes Properties or
// Children should first check their size with ASSERT_EQ.
F::TObject MustParse(const std::string& text) {
  auto parsed = F::Parse(text, "form.txt");
  if (!parsed) {
    ADD_FAILURE() << parsed.Error().Describe() << "\n" << text;
    return {};
  }
  return std::move(parsed).Value();
}

// Lines and columns count from 1. In "object Form1: TMainForm" the keyword takes columns 1 to 6,
// the name 8 to 12 and the colon 13, so the class starts at 15.
TEST(FormText, ReadsObjectsPropertiesAndValuesWithTheirPlaces) {
  const F::TObject form = MustParse(Canonical);
  EXPECT_EQ(form.Name, "Form1");
  EXPECT_EQ(form.ClassName, "TMainForm");
  EXPECT_EQ(form.Place.Line, 1);
  EXPECT_EQ(form.ClassPlace.Column, 15);
  ASSERT_EQ(form.Properties.size(), 2u);
  EXPECT_EQ(form.Properties[1].Value.Kind, F::TValueKind::String);
  EXPECT_EQ(form.Properties[1].Value.Text, "Cards");
  ASSERT_EQ(form.Children.size(), 2u);

  const F::TObject& card = form.Children[0];
  EXPECT_EQ(card.Name, "KM22081");
  EXPECT_EQ(card.NamePlace.Line, 4);
  EXPECT_EQ(card.NamePlace.Column, 10);
  ASSERT_EQ(card.Properties.size(), 7u);
  EXPECT_EQ(card.Properties[0].Value.Kind, F::TValueKind::Identifier);
  EXPECT_EQ(card.Properties[1].Value.Kind, F::TValueKind::Integer);
  // An integer's Text keeps its sign and digits as written; turning it into a number is left to
  // ParseInteger.
  EXPECT_EQ(card.Properties[1].Value.Text, "-2");
  // A string's Text is the decoded value: the doubled quote is one quote, and #13#10 between two
  // quoted runs are the bytes CR and LF, joined without any separator.
  EXPECT_EQ(card.Properties[2].Value.Text, "it's\r\ntwo lines");
  // Index 3 is the first AnalogOut line, after Active, SelectedCard and Hint. A dotted name is
  // split into parts, each with its own place: in "    AnalogOut.Output01 = 1.5" the second part
  // starts at column 15 and the value at 26.
  const F::TPropertyLine& nested = card.Properties[3];
  EXPECT_EQ(nested.Path, (std::vector<std::string>{"AnalogOut", "Output01"}));
  EXPECT_EQ(nested.PathPlaces[1].Line, 8);
  EXPECT_EQ(nested.PathPlaces[1].Column, 15);
  EXPECT_EQ(nested.Value.Kind, F::TValueKind::Float);
  EXPECT_EQ(nested.Value.Place.Column, 26);
  EXPECT_TRUE(form.Children[1].Properties.empty());
}

TEST(FormText, WritingWhatWasReadGivesTheSameText) {
  EXPECT_EQ(F::Format(MustParse(Canonical)), Canonical);
  // Spacing, line ends and the case of the two words are free; the writer's are its own.
  const std::string loose = "OBJECT Form1 :TMainForm\r\n\tLeft=0 Caption='Cards'\r\n"
                            "Object KM22081:TKM2208 Active=True SelectedCard=-2 Hint='it''s'#13#10'two lines'"
                            " AnalogOut . Output01=1.5 AnalogOut.Output02=-0.0 AnalogOut.Output03=1e-300"
                            " OnActivate=KM22081Activate END object Other: TKM2208 end end";
  // The loose text differs from Canonical in layout and keyword case only. Names and values must
  // keep their spelling, as the comparison is byte for byte.
  EXPECT_EQ(F::Format(MustParse(loose)), Canonical);
}

TEST(FormText, ErrorsNameTheFileTheLineTheColumnAndWhatWasExpected) {
  struct TCase {
    std::string Text;
    std::string Message;
  };
  // The place is mostly where the unexpected token starts, so an error at a line's end is reported
  // on the next line, as with "Left =" and then "end" at 3:1. An unclosed string or binary block
  // is reported where it opens instead, since its end is what is lacking. Inside a number the
  // place is the offending character: in "  Left = $1G" the "$" is at column 10 and the "G" at 12.
  // In "1.5ss" it is the first "s", because a suffix letter counts only if no further letter
  // follows.
  const TCase cases[] = {
      {"", "form.txt:1:1: expected \"object\", found the end of the file"},
      {"end", "form.txt:1:1: expected \"object\", found \"end\""},
      {"object : T end", "form.txt:1:8: expected the object's name or class after \"object\", found \":\""},
      {"object end: T end", "form.txt:1:8: expected the object's name or class after \"object\", found \"end\""},
      // Without a colon the one name is the class; the next word then starts a property.
      {"object F TForm end", "form.txt:1:16: expected \"=\" after the property's name, found \"end\""},
      {"object F: T [x] end", "form.txt:1:14: expected an index, found \"x\""},
      {"object F: T [-1] end", "form.txt:1:14: an index is 0 to 2147483647, not -1"},
      {"object F: T [1 end", "form.txt:1:16: expected \"]\" after the object's index, found \"end\""},
      {"inherited : T end", "form.txt:1:11: expected the object's name or class after \"inherited\", found \":\""},
      {"object F: 12 end", "form.txt:1:11: expected a class name after \":\", found \"12\""},
      {"object F: T\n  Left 0\nend", "form.txt:2:8: expected \"=\" after the property's name, found \"0\""},
      {"object F: T\n  Left =\nend", "form.txt:3:1: expected a value after \"=\", found \"end\""},
      {"object F: T\n  Left = :\nend", "form.txt:2:10: expected a value after \"=\", found \":\""},
      {"object F: T\n  A. = 1\nend", "form.txt:2:6: expected a property's name after \".\", found \"=\""},
      {"object F: T\n  = 1\nend", "form.txt:2:3: expected a property, \"object\" or \"end\", found \"=\""},
      {"object F: T\n  Left = 1\n", "form.txt:3:1: expected \"end\" of object F (line 1), found the end of the file"},
      {"object F: T\n  object C: T\n  end\n  Left = 1\nend",
       "form.txt:4:3: expected \"object\" or \"end\", found \"Left\""},
      {"object F: T end end", "form.txt:1:17: expected the end of the file after the form's \"end\", found \"end\""},
      {"object F: T end object G: T end",
       "form.txt:1:17: expected the end of the file after the form's \"end\", found \"object\""},
      {"object F: T\n  Hint = 'open\nend", "form.txt:2:10: the string is not closed on its line (a quote is written '')"},
      {"object F: T\n  Hint = #\nend", "form.txt:2:11: expected a character's number after \"#\""},
      {"object F: T\n  Hint = #1114112\nend", "form.txt:2:10: a character's number is 0 to 1114111 ($10FFFF), not a surrogate"},
      {"object F: T\n  Hint = #55296\nend", "form.txt:2:10: a character's number is 0 to 1114111 ($10FFFF), not a surrogate"},
      {"object F: T\n  Hint = #$\nend", "form.txt:2:12: expected a hexadecimal digit after \"#$\""},
      {"object F: T\n  Hint = 'a' +\nend", "form.txt:3:1: expected a string after \"+\", found \"end\""},
      {"object F: T\n  Hint = 'a' + 1\nend", "form.txt:2:16: expected a string after \"+\", found \"1\""},
      {"object F: T\n  Left = $\nend", "form.txt:2:11: expected a hexadecimal digit after \"$\""},
      {"object F: T\n  Left = $1G\nend", "form.txt:2:12: unexpected \"G\" after a hexadecimal number"},
      {"object F: T\n  Left = 1.5x\nend", "form.txt:2:13: unexpected \"x\" after a number"},
      {"object F: T\n  Left = 1.5ss\nend", "form.txt:2:13: unexpected \"s\" after a number"},
      {"object F: T\n  S = [a b]\nend", "form.txt:2:10: expected \",\" or \"]\" in the set, found \"b\""},
      {"object F: T\n  S = [a,]\nend", "form.txt:2:10: expected a name in the set, found \"]\""},
      {"object F: T\n  S = [1]\nend", "form.txt:2:8: expected a name in the set, found \"1\""},
      {"object F: T\n  L = ('a'\nend", "form.txt:3:1: expected a value after \"=\", found \"end\""},
      {"object F: T\n  L = ('a'", "form.txt:2:11: expected \")\" at the end of the list, found the end of the file"},
      {"object F: T\n  C = < a >\nend", "form.txt:2:9: expected \"item\" or \">\" in the collection, found \"a\""},
      {"object F: T\n  C = < item A = 1 >\nend", "form.txt:2:20: expected a property or \"end\" in the item, found \">\""},
      {"object F: T\n  C = < item [x] end >\nend", "form.txt:2:15: expected an index, found \"x\""},
      {"object F: T\n  B = { 0 }\nend", "form.txt:2:11: binary data has an odd number of hexadecimal digits"},
      {"object F: T\n  B = { 0G }\nend", "form.txt:2:10: expected a hexadecimal digit or \"}\" in binary data, found \"G\""},
      {"object F: T\n  B = { 00", "form.txt:2:7: binary data is not closed by \"}\""},
      {"object F: T\n  V = A.\nend", "form.txt:3:1: expected a name after \".\", found \"end\""},
      {"object F: T\n  Left = 1 + 2\nend", "form.txt:2:12: expected a property, \"object\" or \"end\", found \"+\""},
      {"object F: T\n  Left = -x1\nend", "form.txt:2:11: expected a digit after \"-\""},
      {"object F: T\n  Left = - 1\nend", "form.txt:2:11: expected a digit after \"-\""},
      {"object F: T\n  Left = 1.\nend", "form.txt:2:12: expected a digit after the decimal point"},
      {"object F: T\n  Left = 1e+\nend", "form.txt:2:13: expected a digit in the exponent"},
      {"object F: T\n  Left = 12ab\nend", "form.txt:2:12: unexpected \"a\" after a number"},
      {"object F: T\n  Left = 1 ;\nend", "form.txt:2:12: unexpected \";\""},
      {std::string("object F: T\n  \x01 = 1\nend"), "form.txt:2:3: unexpected byte 0x01"},
  };
  // The whole message is compared, so a change of wording in the parser has to be made here too.
  // SCOPED_TRACE prints the text of the failing case, as the loop's line alone would not tell
  // which one it was.
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    const auto parsed = F::Parse(test.Text, "form.txt");
    // ASSERT ends the whole test at the first text that parses, because there would be no error to
    // describe on the next line.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().Describe(), test.Message);
  }
}

// The limits are lowered so that short texts reach them. Each limit is tried with a text that just
// fits, or one that goes past it, and the error must be of kind Limit where that is checked.
TEST(FormText, DepthPathsAndSizeHaveLimits) {
  F::TLimits limits;
  limits.MaxDepth = 3;
  limits.MaxBytes = 200;
  // The outermost object counts as the first level, so three nested objects are just allowed with
  // MaxDepth 3.
  const std::string deep = "object A: T object B: T object C: T end end end";
  EXPECT_TRUE(F::Parse(deep, "f", limits));
  // Each "object X: T " takes 12 characters, so the fourth object, the first one too deep, starts
  // at column 37.
  const auto tooDeep = F::Parse("object A: T object B: T object C: T object D: T end end end end", "f", limits);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.Error().Kind, Platform::TErrorKind::Limit);
  EXPECT_EQ(tooDeep.Error().Describe(), "f:1:37: objects nest more than 3 deep");

  EXPECT_TRUE(F::Parse("object A: T a.b.c = 1 end", "f", limits));
  // The error is placed at the first part past the limit: "a" is at column 13, so "d" is at 19.
  const auto longPath = F::Parse("object A: T a.b.c.d = 1 end", "f", limits);
  ASSERT_FALSE(longPath);
  EXPECT_EQ(longPath.Error().Describe(), "f:1:19: a property's path has more than 3 parts");

  // The text has 12 + 200 + 3 = 215 bytes, over the limit of 200. This error is about the input as
  // a whole, so its message gives the file and no line or column.
  const auto large = F::Parse("object A: T\n" + std::string(200, ' ') + "end", "f", limits);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.Error().Kind, Platform::TErrorKind::Limit);
  EXPECT_EQ(large.Error().Describe(), "f: the form is larger than 200 bytes");

  // The default depth stops a form that would otherwise nest without end.
  std::string nested;
  // None of these objects is closed, so the text is an error with or without a limit. What counts
  // is that Parse comes back with one from 100000 levels of nesting.
  for (int i = 0; i < 100000; ++i) nested += "object A: T ";
  EXPECT_FALSE(F::Parse(nested, "f"));
}

// Each case goes both ways: QuoteString must give the text, and the parser must turn that text
// back into the same bytes.
TEST(FormText, StringsAreQuotedWithControlCharactersByNumber) {
  struct TCase {
    std::string Bytes;
    std::string Text;
  };
  // Control characters stand outside the quotes as "#" and their number, so "a", tab, "b" becomes
  // 'a'#9'b' with no empty '' between the parts. 0x7F is numbered too, while bytes above it, such
  // as those of UTF-8, stay within the quotes. The string with a zero byte needs its length given,
  // since the literal would otherwise end at that byte.
  const TCase cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"'", "''''"},
      {"\r\n", "#13#10"},
      {"a\tb", "'a'#9'b'"},
      {std::string("\0x", 2), "#0'x'"},
      {"\x7f", "#127"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    EXPECT_EQ(F::QuoteString(test.Bytes), test.Text);
    const F::TObject form = MustParse("object F: T\n  Hint = " + test.Text + "\nend\n");
    ASSERT_EQ(form.Properties.size(), 1u);
    EXPECT_EQ(form.Properties[0].Value.Text, test.Bytes);
  }
}

// Comparing with == would not do: it holds for 0.0 and -0.0, which must stay apart here, and fails
// for a NaN compared with itself.
bool SameBits(double left, double right) { return std::bit_cast<std::uint64_t>(left) == std::bit_cast<std::uint64_t>(right); }

TEST(FormText, DoublesAreWrittenShortestAndReadBackBitExact) {
  struct TCase {
    double Value;
    std::string Text;
  };
  // A whole number keeps ".0", as "10" would read back as an integer. With an exponent no point is
  // needed: "1e+21" is already a float. The list takes in both zeros and both ends of the range,
  // from the smallest subnormal to the largest double.
  const TCase cases[] = {
      {10.0, "10.0"},
      {-10.0, "-10.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    EXPECT_EQ(F::FormatDouble(test.Value), test.Text);
    // Infinities are only written here; reading back is tested for finite values.
    if (std::isfinite(test.Value)) {
      const auto back = F::ParseDouble(test.Text);
      ASSERT_TRUE(back);
      EXPECT_TRUE(SameBits(*back, test.Value));
    }
  }
  EXPECT_EQ(F::FormatDouble(std::numeric_limits<double>::quiet_NaN()), "NaN");

  // Every finite double comes back as itself: a sweep over random bit patterns.
  std::mt19937_64 random(2208);
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    // Random bits make all exponents equally likely, so huge and tiny values come up as often as
    // those near 1. About one pattern in 2048 has the exponent of an infinity or a NaN and is
    // skipped, around 100 of the 200000.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = F::FormatDouble(value);
    const auto back = F::ParseDouble(text);
    if (!back || !SameBits(*back, value)) {
      // Only the first five mismatches are printed, but all are counted; a broken conversion would
      // otherwise print up to 200000 lines.
      if (++mismatches <= 5) ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A decimal as forms mostly hold it ("-4.999", "0.25") reads as the same double as its digits
// with an exponent ("-4999e-3", read by the full conversion): for every count of digits, up to
// and past the 15 that a double's integer holds exactly, with the point anywhere among them.
TEST(FormText, ShortDecimalsReadAsTheFullConversionReadsThem) {
  std::mt19937_64 random(2208);
  int mismatches = 0;
  for (int i = 0; i < 100000; ++i) {
    const int count = 1 + static_cast<int>(random() % 18);
    // The fraction is at most count - 1 digits, so at least one digit stays before the point. With
    // 0 there is no point at all, and the plain digits are compared with the same digits and
    // "e-0".
    const int fraction = static_cast<int>(random() % static_cast<unsigned>(count));  // digits after the point
    std::string digits;
    // Leading zeros are allowed, so "007" and "0.05" come up as well, and a count of digits is not
    // a count of significant ones.
    for (int k = 0; k < count; ++k) digits += static_cast<char>('0' + random() % 10);
    const std::string sign = random() % 2 == 0 ? "-" : "";
    std::string decimal = sign + digits;
    // The position counts from the end, so the sign needs no special care: "-4999" has 5
    // characters, and with 3 fraction digits the point goes in at 2, giving "-4.999".
    if (fraction > 0) decimal.insert(decimal.size() - static_cast<std::size_t>(fraction), ".");
    const auto read = F::ParseDouble(decimal);
    const auto full = F::ParseDouble(sign + digits + "e-" + std::to_string(fraction));
    if (!read || !full || !SameBits(*read, *full)) {
      if (++mismatches <= 5) ADD_FAILURE() << decimal;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The zeros are compared by bits, as a lost sign would pass with ==. "-0" has no point, and a
  // conversion that went through an integer would lose the sign there, since an integer has no
  // negative zero.
  EXPECT_TRUE(SameBits(*F::ParseDouble("-0.0"), -0.0));
  EXPECT_TRUE(SameBits(*F::ParseDouble("-0"), -0.0));
  EXPECT_EQ(*F::ParseDouble("0.1"), 0.1);
  // This is the largest number of 15 digits, below 2^53, so a double holds it exactly.
  EXPECT_EQ(*F::ParseDouble("999999999999999"), 999999999999999.0);
  // Spellings the lexer never makes read as the full conversion reads them.
  EXPECT_EQ(*F::ParseDouble("1."), 1.0);
  EXPECT_EQ(*F::ParseDouble("-.5"), -0.5);
  // Refused are a second point, a sign without digits, a leading plus and anything left over after
  // the number.
  for (const char* text : {"1..5", "-", "+1.5", "1.5.", "", "1.5-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(F::ParseDouble(text));
  }
}

// The two ends of the range are treated differently. A number too large has no near double and is
// an error, while one too small rounds to zero or a subnormal and keeps its sign.
TEST(FormText, NumbersTooLargeAreErrorsAndTooSmallAreZeroOrSubnormal) {
  EXPECT_FALSE(F::ParseDouble("1e999"));
  EXPECT_FALSE(F::ParseDouble("-1e999"));
  // The exponent 301 is within a double's range by itself; only together with the nine digits is
  // the value, about 1.2e309, too large. A check of the exponent alone would let it through.
  EXPECT_FALSE(F::ParseDouble("123456789e301"));
  EXPECT_FALSE(F::ParseDouble("1.5x"));
  struct TCase {
    std::string Text;
    double Value;
  };
  // The smallest subnormal is about 4.94e-324, and rounding turns at half of it, about 2.47e-324:
  // so 2e-324 becomes zero and 3e-324 becomes the subnormal. "0.000001e-320" is 1e-326, too small
  // only once its leading zeros are counted. The exponent of "123e-99999999999999" does not fit a
  // 32-bit integer, and still has to give zero rather than an error.
  const TCase small[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000001e-320", 0.0},
      {"123e-99999999999999", 0.0},
      {"2e-324", 0.0},
      {"3e-324", std::numeric_limits<double>::denorm_min()},
      {"4e-320", 4e-320},
  };
  for (const TCase& test : small) {
    SCOPED_TRACE(test.Text);
    const auto value = F::ParseDouble(test.Text);
    ASSERT_TRUE(value) << value.Error().Message;
    // Compared by bits so that "-1e-400" has to give -0.0 and not 0.0.
    EXPECT_TRUE(SameBits(*value, test.Value));
  }
  // A form that holds one reads.
  EXPECT_TRUE(F::Parse("object F: T\n  X = 1e-400\nend", "f"));
  EXPECT_EQ(*F::ParseInteger("$10"), 16);
  // The sign stands before the "$", and the digits are a magnitude, not a two's complement
  // pattern.
  EXPECT_EQ(*F::ParseInteger("-$10"), -16);
  EXPECT_EQ(*F::ParseInteger("$7FFFFFFFFFFFFFFF"), std::numeric_limits<long long>::max());
  // The smallest integer's magnitude is one more than the largest integer, so 8000000000000000 is
  // taken with a minus and refused without one on the next line. Negating after a signed
  // conversion would fail here. The decimal spelling below follows the same rule.
  EXPECT_EQ(*F::ParseInteger("-$8000000000000000"), std::numeric_limits<long long>::min());
  EXPECT_FALSE(F::ParseInteger("$8000000000000000"));
  EXPECT_FALSE(F::ParseInteger("$10000000000000000"));
  // ParseDouble takes a hexadecimal integer too, so a property that holds a double can be given as
  // "$FF".
  EXPECT_EQ(*F::ParseDouble("$FF"), 255.0);
  EXPECT_EQ(*F::ParseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_FALSE(F::ParseInteger("9223372036854775808"));
  // A point makes the text a float, even though the value is whole.
  EXPECT_FALSE(F::ParseInteger("1.0"));
}

// The class library's whole text syntax: each construct reads as what it means, and the writer
// writes it in its own layout, which reads back as the same.
TEST(FormText, TheWholeSyntaxReadsAndWritesBack) {
  struct TCase {
    std::string Value;     // after "X = "
    F::TValueKind Kind;
    std::string Written;   // as the writer writes it back
  };
  // Joined strings are written as one, without "+". #8364 becomes the three UTF-8 bytes of the
  // euro sign, while #200 becomes the single byte C8. Numbers keep their spelling, as "$10" and
  // "1e-400" show, except that a suffix is written in lower case: "2C" becomes "2c", a Float
  // although it has no point. Hexadecimal digits of binary data are written in upper case. The
  // split in the euro literal keeps "A" from being read as part of the \xAC escape.
  const TCase cases[] = {
      {"'a' + 'b'", F::TValueKind::String, "'ab'"},
      {"'a' +\n    'b' + #13#10", F::TValueKind::String, "'ab'#13#10"},
      {"#8364' and '#$20AC#65", F::TValueKind::String, "'\xE2\x82\xAC and \xE2\x82\xAC" "A'"},
      {"#128514", F::TValueKind::String, "'\xF0\x9F\x98\x82'"},
      {"#200", F::TValueKind::String, "'\xC8'"},
      {"$10", F::TValueKind::Integer, "$10"},
      {"-$1f", F::TValueKind::Integer, "-$1f"},
      {"1.5s", F::TValueKind::Float, "1.5s"},
      {"2C", F::TValueKind::Float, "2c"},
      {"40000.25d", F::TValueKind::Float, "40000.25d"},
      {"1e3f", F::TValueKind::Float, "1e3f"},
      {"1e-400", F::TValueKind::Float, "1e-400"},
      {"[akLeft,akTop ]", F::TValueKind::Set, "[akLeft, akTop]"},
      {"[ ]", F::TValueKind::Set, "[]"},
      {"( 'a' 'b' 1 [x] )", F::TValueKind::List, "(\n    'a'\n    'b'\n    1\n    [x])"},
      {"()", F::TValueKind::List, "()"},
      {"<\n item A = 1 Font.Size = 8 end item [2] B = < > end >", F::TValueKind::Collection,
       "<\n    item\n      A = 1\n      Font.Size = 8\n    end\n    item [2]\n      B = <>\n    end>"},
      {"<>", F::TValueKind::Collection, "<>"},
      {"{ 00ff\n    10 }", F::TValueKind::Binary, "{\n    00FF10}"},
      {"{}", F::TValueKind::Binary, "{}"},
      {"Form2.Button1", F::TValueKind::Identifier, "Form2.Button1"},
      {"nil", F::TValueKind::Identifier, "nil"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Value);
    // The value is put between the lines of a one-property object, so a case may itself run over
    // several lines.
    const F::TObject form = MustParse("object F: T\n  X = " + test.Value + "\nend\n");
    ASSERT_EQ(form.Properties.size(), 1u);
    EXPECT_EQ(form.Properties[0].Value.Kind, test.Kind);
    const std::string written = "object F: T\n  X = " + test.Written + "\nend\n";
    EXPECT_EQ(F::Format(form), written);
    // The writer's own output must come back unchanged, so writing a form twice makes no further
    // difference.
    EXPECT_EQ(F::Format(MustParse(written)), written);
  }
  // Items nest: the second item of X is itself a list, whose second item is the integer 2. The
  // names in a set are items too.
  const F::TObject list = MustParse("object F: T X = ('a' ('b' 2)) Y = [a, b] end");
  ASSERT_EQ(list.Properties[0].Value.Items.size(), 2u);
  EXPECT_EQ(list.Properties[0].Value.Items[1].Items[1].Text, "2");
  EXPECT_EQ(list.Properties[1].Value.Items[1].Text, "b");
  // A binary value's Text holds the bytes themselves, not their digits: 00FF10 is three bytes. The
  // first is zero, hence the length given to the expected string.
  EXPECT_EQ(MustParse("object F: T X = {00FF10} end").Properties[0].Value.Text, std::string("\0\xFF\x10", 3));
  // The suffix is not part of Text, so Text can go to ParseDouble, which refuses trailing letters.
  // The writer still puts the suffix back, as the cases above show.
  EXPECT_EQ(MustParse("object F: T X = 1.5s end").Properties[0].Value.Text, "1.5");
}

TEST(FormText, ObjectHeadersTakeTheirKindIndexAndNoName) {
  const std::string text = "\xEF\xBB\xBFinherited Form1: TMyForm\n"
                           "  object KM22081: TKM2208 [0]\n  end\n"
                           "  inline Frame1: TFrame1 [2]\n  end\n"
                           "  object TKM2208\n  end\n"
                           "end\n";
  const F::TObject form = MustParse(text);
  EXPECT_EQ(form.Kind, F::TObjectKind::Inherited);
  EXPECT_EQ(form.Name, "Form1");
  EXPECT_EQ(form.Place.Column, 1);  // the byte-order mark takes no column
  ASSERT_EQ(form.Children.size(), 3u);
  // HasIndex is needed because 0 is a valid index: Index alone could not tell "[0]" from a header
  // without one.
  EXPECT_TRUE(form.Children[0].HasIndex);
  EXPECT_EQ(form.Children[0].Index, 0);
  EXPECT_EQ(form.Children[1].Kind, F::TObjectKind::Inline);
  EXPECT_EQ(form.Children[1].Index, 2);
  // A header with a single name and no colon gives the class, and the object's name stays empty.
  EXPECT_EQ(form.Children[2].Name, "");
  EXPECT_EQ(form.Children[2].ClassName, "TKM2208");
  // The writer puts out no byte-order mark, so the expected text starts after its three bytes.
  EXPECT_EQ(F::Format(form), text.substr(3));
  // ReadRootHeader gets the same text, byte-order mark and "inherited" included, and must find the
  // same class as the full parse.
  const auto header = F::ReadRootHeader(text, "f");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->ClassName, "TMyForm");
}

TEST(FormText, MessagesQuoteAtMostAboutSixtyCharacters) {
  // Ten million digits where a class name belongs: the message quotes the start and "..." instead
  // of copying the whole token into the error.
  const std::string longNumber(10000000, '1');
  const auto parsed = F::Parse("object F: " + longNumber + "\nend", "f");
  ASSERT_FALSE(parsed);
  EXPECT_LT(parsed.Error().Message.size(), 120u);
  EXPECT_NE(parsed.Error().Message.find("111..."), std::string::npos);
  // Not inside a UTF-8 character.
  const std::string euros = std::string(59, 'x') + "\xE2\x82\xAC" + "yyy";
  EXPECT_EQ(F::Quote(euros), std::string(59, 'x') + "...");
  EXPECT_EQ(F::Quote("short"), "short");
}

// The binary format, bytes made by hand from its description.
std::string Short(const std::string& text) { return static_cast<char>(text.size()) + text; }
// Gives the low count bytes of value, least significant first: Le(12345, 4) is 39 30 00 00, as
// 12345 is 0x3039.
std::string Le(std::uint64_t value, int count) {
  std::string bytes;
  // Bytes past the eighth are zero by the test on i, as shifting a 64-bit value by 64 or more is
  // undefined. Le(0, 10) depends on this.
  for (int i = 0; i < count; ++i) bytes.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xFF) : '\0');
  return bytes;
}
// After the signature come the class and then the name, the reverse of the text's order, each with
// a length byte in front. One zero byte ends the properties and another the children. With both
// empty that is 4 + 3 + 2 + 1 + 1 = 11 bytes, the offset at which bytes after the form are
// reported below.
std::string BinaryForm(const std::string& properties, const std::string& children = "") {
  return "TPF0" + Short("TF") + Short("F") + properties + '\0' + children + '\0';
}
// Reads binary bytes and writes them as text. An error is returned as a string too, so the
// comparison in a test prints it where the text was expected, and the error tests can compare it
// directly.
std::string TextOf(const std::string& bytes) {
  auto parsed = F::Parse(bytes, "f.dfm");
  if (!parsed) return "error: " + parsed.Error().Describe();
  return F::Format(*parsed);
}
// The way back: text to a tree, and the tree through Emit into a TBinaryWriter that fills bytes.
// Emit can fail on a form that parsed, as text can hold things that the binary form cannot, such
// as a name of 300 characters.
std::string ToBinary(const std::string& text) {
  auto parsed = F::Parse(text, "f.txt");
  if (!parsed) return "error: " + parsed.Error().Describe();
  std::string bytes;
  F::TBinaryWriter writer(bytes);
  if (auto written = F::Emit(*parsed, writer); !written) return "error: " + written.Error().Describe();
  return bytes;
}

TEST(FormBinary, EveryValueKindReads) {
  struct TCase {
    std::string Bytes;  // the value: type byte and data
    std::string Text;
  };
  // An extended number has 64 bits of mantissa with its leading 1 written out, so the top two bits
  // set mean binary 1.1, which is 1.5. The 16 bits that follow hold the sign and an exponent with
  // 0x3FFF added; 0x3FFF stands for 2^0, and 0xBFFF is the same with the sign set.
  const std::uint64_t oneAndAHalf = 0xC000000000000000u;
  // The exponent 0x3FFF - 1074 gives 2^-1074, the smallest subnormal double. With 0x7FFF, the top
  // mantissa bit alone is an infinity and a further bit makes it a NaN. A currency counts
  // ten-thousandths, so 12345 is 1.2345. A wide string's length counts UTF-16 units: 3 for the
  // euro sign and one surrogate pair. In a collection each item starts with 01, and an item's
  // index stands before that as an integer value, 02 03 for "[3]".
  const TCase cases[] = {
      {"\x02\xFF", "-1"},
      {std::string("\x03\x00\x80", 3), "-32768"},
      {"\x04" + Le(0x7FFFFFFF, 4), "2147483647"},
      {"\x13" + Le(0x8000000000000000u, 8), "-9223372036854775808"},
      {"\x05" + Le(oneAndAHalf, 8) + Le(0x3FFF, 2), "1.5"},
      {"\x05" + Le(oneAndAHalf, 8) + Le(0xBFFF, 2), "-1.5"},
      {"\x05" + Le(0, 10), "0.0"},
      {"\x05" + Le(0x8000000000000000u, 8) + Le(1, 2), "0.0"},  // 2^-16382: below every double
      {"\x05" + Le(0x8000000000000000u, 8) + Le(0x3FFF - 1074, 2), "5e-324"},
      {"\x05" + Le(0x8000000000000000u, 8) + Le(0x7FFF, 2), "Inf"},
      {"\x05" + Le(0x8000000000000001u, 8) + Le(0x7FFF, 2), "NaN"},
      {"\x15" + Le(std::bit_cast<std::uint64_t>(0.1), 8), "0.1"},
      {"\x0F" + Le(std::bit_cast<std::uint32_t>(1.5f), 4), "1.5s"},
      {"\x10" + Le(12345, 8), "1.2345c"},
      {"\x10" + Le(static_cast<std::uint64_t>(-50000LL), 8), "-5.0c"},
      {"\x11" + Le(std::bit_cast<std::uint64_t>(2.5), 8), "2.5d"},
      {"\x06" + Short("it's"), "'it''s'"},
      {"\x0C" + Le(3, 4) + "a\r\n", "'a'#13#10"},
      {"\x12" + Le(3, 4) + "\xAC\x20" + std::string("\x3D\xD8\x00\xDE", 4), "'\xE2\x82\xAC\xF0\x9F\x98\x80'"},
      {"\x14" + Le(3, 4) + "\xE2\x82\xAC", "'\xE2\x82\xAC'"},
      {"\x07" + Short("Form2.Button1"), "Form2.Button1"},
      {"\x08", "False"},
      {"\x09", "True"},
      {"\x0D", "nil"},
      {"\x0A" + Le(2, 4) + std::string("\x00\xFF", 2), "{\n    00FF}"},
      {"\x0B" + Short("akLeft") + Short("akTop") + '\0', "[akLeft, akTop]"},
      {std::string("\x0B\x00", 2), "[]"},
      {"\x01\x06" + Short("a") + "\x02\x07" + '\0', "(\n    'a'\n    7)"},
      {"\x0E\x01" + Short("A") + "\x02\x01" + '\0' + "\x02\x03\x01" + '\0' + '\0',
       "<\n    item\n      A = 1\n    end\n    item [3]\n    end>"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Text);
    // The value is wrapped as the only property, X, of the smallest form, so a value read too
    // short or too long also upsets the zero bytes that follow it.
    const std::string bytes = BinaryForm(Short("X") + test.Bytes);
    const std::string text = "object F: TF\n  X = " + test.Text + "\nend\n";
    EXPECT_EQ(TextOf(bytes), text);
    // Written back, it is the same text again (not always the same bytes: a long string
    // of ASCII is a long string, a double an extended).
    EXPECT_EQ(TextOf(ToBinary(text)), text);
  }
}

TEST(FormBinary, ObjectsTheirFlagsAndIndexesRead) {
  // A byte with F in its high half before the class carries flags in its low half: 1 is inherited,
  // 2 says that an index follows as an integer value, and 4 is inline. So F2 02 05 is an object
  // with index 5, and F6 is inline with an index. Without such a byte the object is a plain one.
  const std::string child = "\xF2\x02\x05" + Short("TKM2208") + Short("KM22081") + '\0' + '\0';
  const std::string inherited = "\xF1" + Short("TB") + Short("B") + '\0' + '\0';
  const std::string inlined = "\xF6\x02\x01" + Short("TFrame1") + Short("Frame1") + '\0' + '\0';
  // An object without a name has a name of length zero in the binary form; in text both the name
  // and the colon are left out.
  const std::string nameless = Short("TKM2208") + Short("") + Short("Tag") + "\x02\x01" + '\0' + '\0';
  EXPECT_EQ(TextOf(BinaryForm("", child + inherited + inlined + nameless)),
            "object F: TF\n  object KM22081: TKM2208 [5]\n  end\n  inherited B: TB\n  end\n"
            "  inline Frame1: TFrame1 [1]\n  end\n  object TKM2208\n    Tag = 1\n  end\nend\n");
  const std::string text = TextOf(BinaryForm("", child + inherited + inlined + nameless));
  // Here even the bytes come back the same, because the small integers were given in their
  // one-byte form, which is the one the writer picks.
  EXPECT_EQ(ToBinary(text), BinaryForm("", child + inherited + inlined + nameless));
}

TEST(FormBinary, ABadFormGivesTheOffsetAndWhatWasWrong) {
  struct TCase {
    std::string Bytes;
    std::string Message;
  };
  // Offsets count from the first byte of the signature. With class TF, name F and property X, the
  // property's name is at 9 and its value's type byte at 11. Errors in the value as a whole point
  // at 11, while a string that runs out points at 16, past its four length bytes. The exponent
  // 0x3FFF + 1024 gives 2^1024, the first power of two past a double's range. The huge lengths
  // have to be checked against the bytes left; twice 0x7FFFFFFF would overflow a signed 32-bit
  // count.
  const TCase cases[] = {
      {"TPF0", "f.dfm: offset 4: the form ends where an object was expected"},
      {"TPF0\x05" "TF", "f.dfm: offset 5: the form ends within the class name (5 bytes, 2 left)"},
      {"TPF0" + Short("1F") + Short("F"), "f.dfm: offset 4: the class name \"1F\" is not a name: a letter or \"_\", then letters, digits and \"_\""},
      {"TPF0" + Short("TF") + Short("F") + Short("X") + "\x63", "f.dfm: offset 11: unknown value type 99"},
      {"TPF0" + Short("TF") + Short("F") + Short("X") + "\x05" + Le(0x8000000000000000u, 8) + Le(0x3FFF + 1024, 2),
       "f.dfm: offset 11: the extended number is out of the range of a double"},
      {"TPF0" + Short("TF") + Short("F") + Short("X") + "\x12" + Le(1, 4) + std::string("\x00\xD8", 2),
       "f.dfm: offset 11: the wide string holds an unpaired surrogate"},
      {"TPF0" + Short("TF") + Short("F") + Short("X") + "\x12" + Le(0x7FFFFFFF, 4),
       "f.dfm: offset 16: the form ends within a wide string (2147483647 characters)"},
      {"TPF0" + Short("TF") + Short("F") + Short("X") + "\x0C" + Le(0xFFFFFFFF, 4),
       "f.dfm: offset 16: the form ends within a string (4294967295 bytes, 0 left)"},
      {"TPF0" + Short("TF") + Short("F") + Short("A..B") + "\x08", "f.dfm: offset 9: the property's name \"A..B\" is not a name: a letter or \"_\", then letters, digits and \"_\""},
      {"TPF0\xF8" + Short("TF") + Short("F"), "f.dfm: offset 4: unknown object flags 8"},
      {"TPF0\xF2\x02\xFF" + Short("TF") + Short("F"), "f.dfm: offset 5: the object's order index is negative (-1)"},
      {BinaryForm("") + "x", "f.dfm: offset 11: bytes follow the form's end"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Message);
    EXPECT_EQ(TextOf(test.Bytes), "error: " + test.Message);
  }
  // Nesting is limited as in text.
  std::string deep = "TPF0";
  // Each round ends its properties but not its children, so the next object is read as a child of
  // the one before: 40 levels against the default limit of 32.
  for (int i = 0; i < 40; ++i) deep += Short("TF") + Short("F") + '\0';
  EXPECT_NE(TextOf(deep).find("objects nest more than 32 deep"), std::string::npos);
}

TEST(FormBinary, TextToBinaryAndBackIsTheSameText) {
  EXPECT_EQ(TextOf(ToBinary(Canonical)), Canonical);
  EXPECT_EQ(ToBinary(Canonical).substr(0, 4), "TPF0");
  // Every double, through the extended that the binary form holds it in.
  std::mt19937_64 random(2208);
  std::string text = "object F: T\n";
  for (int i = 0; i < 5000; ++i) {
    std::uint64_t bits = random();
    // The mask clears the 11 exponent bits and keeps the sign and the fraction. Plain random bits
    // would give only two or three subnormals in 5000; this makes 1000 of them. An extended has a
    // wider exponent range and a longer mantissa, so it holds these exactly as well.
    if (i % 5 == 0) bits &= 0x800FFFFFFFFFFFFFu;  // subnormals
    // The same property name comes 5000 times. Neither reader merges or refuses duplicates, and
    // their order is kept, so the texts can be compared whole.
    text += "  X = " + F::FormatDouble(std::bit_cast<double>(bits)) + "\n";
  }
  text += "end\n";
  EXPECT_EQ(TextOf(ToBinary(text)), text);
  // A name longer than the binary form holds.
  EXPECT_NE(ToBinary("object " + std::string(300, 'a') + ": T end").find("longer than the binary form's 255 bytes"),
            std::string::npos);
}

// What Convert gives: the pieces it passed on, joined, or its error.
struct TConverted {
  std::string Bytes;
  std::size_t Pieces = 0, Largest = 0;
  std::string Error;
};
// Runs Convert with a receiver that accepts all it is given. Pieces passed on before an error stay
// in Bytes, so a test should look at Error before it trusts Bytes to be complete.
TConverted Converted(const std::string& bytes, F::TFormat to) {
  TConverted out;
  const auto passed = F::Convert(bytes, "f", to, [&](std::string_view piece) -> Platform::TStatus {
    out.Bytes += piece;
    ++out.Pieces;
    out.Largest = std::max(out.Largest, piece.size());
    return {};
  });
  if (!passed) out.Error = passed.Error().Describe();
  return out;
}

// Each case puts a second value after one that could leave something behind: items, a number's
// text or a missing suffix. If the set's items were not cleared, for example, Y would come out as
// [a, b, c] instead of [c].
TEST(FormConvert, BinaryValuesOfOneLineAreNotCarriedIntoTheNext) {
  struct TCase {
    const char* Name;
    std::string Bytes;  // the object's properties
    std::string Text;
  };
  const std::uint64_t oneAndAHalf = 0xC000000000000000u;
  const std::string extended = "\x05" + Le(oneAndAHalf, 8) + Le(0x3FFF, 2);
  const TCase cases[] = {
      {"two sets", Short("X") + "\x0B" + Short("a") + Short("b") + '\0' + Short("Y") + "\x0B" + Short("c") + '\0',
       "  X = [a, b]\n  Y = [c]\n"},
      {"a set, then an empty one", Short("X") + "\x0B" + Short("a") + '\0' + Short("Y") + std::string("\x0B\x00", 2),
       "  X = [a]\n  Y = []\n"},
      {"two lists", Short("X") + "\x01\x02\x01\x02\x02" + '\0' + Short("Y") + "\x01\x06" + Short("z") + '\0',
       "  X = (\n    1\n    2)\n  Y = (\n    'z')\n"},
      {"a double, then a currency", Short("X") + extended + Short("Y") + "\x10" + Le(12345, 8),
       "  X = 1.5\n  Y = 1.2345c\n"},
      {"a double, then a NaN", Short("X") + extended + Short("Y") + "\x05" + Le(0x8000000000000001u, 8) + Le(0x7FFF, 2),
       "  X = 1.5\n  Y = NaN\n"},
      {"a double, then a single", Short("X") + extended + Short("Y") + "\x0F" + Le(std::bit_cast<std::uint32_t>(2.5f), 4),
       "  X = 1.5\n  Y = 2.5s\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = "object F: TF\n" + c.Text + "end\n";
    // The tree, and the writer that takes a binary form's numbers as they are.
    EXPECT_EQ(TextOf(BinaryForm(c.Bytes)), text);
    // The same bytes go through Convert as well as through Parse and Format above, and both ways
    // must give the same text.
    const TConverted converted = Converted(BinaryForm(c.Bytes), F::TFormat::Text);
    EXPECT_EQ(converted.Error, "");
    EXPECT_EQ(converted.Bytes, text);
  }
}

TEST(FormConvert, ACurrencyKeepsFourFractionDigitsRounded) {
  struct TCase {
    const char* Written;
    std::int64_t Scaled;  // ten-thousandths, as the binary form holds them
  } const cases[] = {
      {"1.23456c", 12346}, {"1.23454c", 12345}, {"-1.23456c", -12346}, {"2.00004c", 20000}, {"0.00006c", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    const std::string binary = Converted("object F: TF\n  X = " + std::string(c.Written) + "\nend\n", F::TFormat::Binary).Bytes;
    EXPECT_EQ(binary, BinaryForm(Short("X") + "\x10" + Le(static_cast<std::uint64_t>(c.Scaled), 8)));
  }
}

TEST(FormConvert, PassesPiecesThatJoinToTheWholeWritersOutputAndStopsAtAnError) {
  // A string of several pieces' length, with quotes and control characters on either side of
  // each piece's end, and enough lines to pass on between them too.
  std::string value;
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'b', '\'', '\n', '\x01', 'z'};
  while (value.size() < (std::size_t{3} << 20) + 11) value += alphabet[random() % sizeof alphabet];
  for (const std::size_t edge : {std::size_t{1} << 20, std::size_t{2} << 20}) {
    // A quote is doubled in the text and a newline closes the quotes to become #10, so these two
    // characters side by side make the writer change its state right at the edge.
    value[edge - 1] = '\'';
    value[edge] = '\n';
  }
  std::string text = "object F: TF\n  S = " + F::QuoteString(value) + "\n  B = {\n    00FF}\n";
  // About 40 bytes of text for each child, some 1.6 MB in all, so pieces also have to be passed on
  // between ordinary lines. The ".5" values are exact in binary and come back with the same
  // spelling.
  for (int i = 0; i < 40000; ++i) text += "  object C" + std::to_string(i) + ": TC\n    X = " + std::to_string(i) + ".5\n  end\n";
  text += "end\n";

  std::string wholeBinary;
  F::TBinaryWriter whole(wholeBinary);
  // The same text goes through one writer into a single string, which gives the bytes that the
  // pieces must join to.
  ASSERT_TRUE(F::Read(text, "f", whole));
  const TConverted binary = Converted(text, F::TFormat::Binary);
  ASSERT_EQ(binary.Error, "");
  EXPECT_EQ(binary.Bytes, wholeBinary);
  EXPECT_GT(binary.Pieces, 3u);
  // The string S alone is over 3 MiB, so this bound can only hold if a single value is split over
  // several pieces.
  EXPECT_LE(binary.Largest, std::size_t{2} << 20) << "a piece far larger than the writer passes on";
  const TConverted back = Converted(binary.Bytes, F::TFormat::Text);
  ASSERT_EQ(back.Error, "");
  // EXPECT_EQ would print both texts on a failure, and they are several megabytes long.
  EXPECT_TRUE(back.Bytes == text) << "binary and back is not the same text";
  EXPECT_GT(back.Pieces, 3u);
  EXPECT_LE(back.Largest, std::size_t{2} << 20);

  for (const F::TFormat to : {F::TFormat::Binary, F::TFormat::Text}) {
    int calls = 0;
    // The input is in the other format than the target. Both inputs gave more than three pieces
    // above, so there would be a third call if the error on the second did not stop the
    // conversion.
    const auto stopped = F::Convert(to == F::TFormat::Binary ? text : binary.Bytes, "f", to,
                                    [&](std::string_view) -> Platform::TStatus {
                                      if (++calls == 2) return Platform::TError(Platform::TErrorKind::Io, "disk full");
                                      return {};
                                    });
    ASSERT_FALSE(stopped);
    // The receiver's own error must come back with its message unchanged, so that a caller sees
    // the reason its output failed.
    EXPECT_EQ(stopped.Error().Message, "disk full");
    EXPECT_EQ(calls, 2) << "passed on after an error";
  }
}

}  // namespace
