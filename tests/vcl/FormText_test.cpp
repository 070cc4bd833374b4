// FormText_test.cpp - the text form format alone: the tree it reads, errors with their place, limits, strings and bit-exact doubles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "vcl/form/FormText.h"

namespace {

namespace F = Vcl::FormText;

// Format has to give back this text byte for byte, including the two-space indent and the last
// line end. The tests also quote its lines and columns as numbers, so a line added or an indent
// changed here shifts the places they expect.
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

// A failed parse is recorded with ADD_FAILURE, which does not stop the test, and an empty object
// comes back. Callers therefore check the sizes of Properties and Children with ASSERT before they
// index into them.
F::TObject MustParse(const std::string& text) {
  auto parsed = F::Parse(text, "form.txt");
  if (!parsed) {
    ADD_FAILURE() << parsed.Error().Describe() << "\n" << text;
    return {};
  }
  return std::move(parsed).Value();
}

TEST(FormText, ReadsObjectsPropertiesAndValuesWithTheirPlaces) {
  const F::TObject form = MustParse(Canonical);
  EXPECT_EQ(form.Name, "Form1");
  EXPECT_EQ(form.ClassName, "TMainForm");
  EXPECT_EQ(form.Place.Line, 1);
  // Columns count from 1: "object " fills 1 to 7, "Form1" 8 to 12, the colon is 13 and a space 14,
  // so the class name begins at 15.
  EXPECT_EQ(form.ClassPlace.Column, 15);
  ASSERT_EQ(form.Properties.size(), 2u);
  EXPECT_EQ(form.Properties[1].Value.Kind, F::TValueKind::String);
  EXPECT_EQ(form.Properties[1].Value.Text, "Cards");
  ASSERT_EQ(form.Children.size(), 2u);

  const F::TObject& card = form.Children[0];
  EXPECT_EQ(card.Name, "KM22081");
  EXPECT_EQ(card.NamePlace.Line, 4);
  EXPECT_EQ(card.NamePlace.Column, 10);
  // Only the object's own lines count: Active, SelectedCard, Hint, three AnalogOut paths and
  // OnActivate. A dotted path is one property with several parts, not a nested object.
  ASSERT_EQ(card.Properties.size(), 7u);
  // True has no kind of its own here; it is read as a bare identifier, and telling a Boolean from
  // a name is left to whoever uses the tree.
  EXPECT_EQ(card.Properties[0].Value.Kind, F::TValueKind::Identifier);
  EXPECT_EQ(card.Properties[1].Value.Kind, F::TValueKind::Integer);
  // A number stays as its text, sign included, so the tree itself neither rounds nor overflows it.
  EXPECT_EQ(card.Properties[1].Value.Text, "-2");
  // The pieces 'it''s', #13, #10 and 'two lines' touch each other and join into one value; the
  // doubled quote becomes a single one.
  EXPECT_EQ(card.Properties[2].Value.Text, "it's\r\ntwo lines");
  const F::TPropertyLine& nested = card.Properties[3];
  EXPECT_EQ(nested.Path, (std::vector<std::string>{"AnalogOut", "Output01"}));
  // Each part of a path has its own place, so an error can point at the part that is wrong. With
  // four spaces of indent, "AnalogOut" takes columns 5 to 13, the dot 14, and "Output01" begins at
  // 15.
  EXPECT_EQ(nested.PathPlaces[1].Line, 8);
  EXPECT_EQ(nested.PathPlaces[1].Column, 15);
  EXPECT_EQ(nested.Value.Kind, F::TValueKind::Float);
  EXPECT_EQ(nested.Value.Place.Column, 26);
  EXPECT_TRUE(form.Children[1].Properties.empty());
}

TEST(FormText, WritingWhatWasReadGivesTheSameText) {
  // The values -0.0 and 1e-300 are in the text on purpose: losing the sign of zero or respelling
  // the exponent would show up here.
  EXPECT_EQ(F::Format(MustParse(Canonical)), Canonical);
  // Spacing, line ends and the case of the two words are free; the writer's are its own.
  const std::string loose = "OBJECT Form1 :TMainForm\r\n\tLeft=0 Caption='Cards'\r\n"
                            "Object KM22081:TKM2208 Active=True SelectedCard=-2 Hint='it''s'#13#10'two lines'"
                            " AnalogOut . Output01=1.5 AnalogOut.Output02=-0.0 AnalogOut.Output03=1e-300"
                            " OnActivate=KM22081Activate END object Other: TKM2208 end end";
  // Nothing but the next token separates two properties, so several fit on one line, and spaces
  // may stand around the dot of a path. The text has no line end after its last word, yet the
  // written form does.
  EXPECT_EQ(F::Format(MustParse(loose)), Canonical);
}

TEST(FormText, ErrorsNameTheFileTheLineTheColumnAndWhatWasExpected) {
  struct TCase {
    std::string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {"", "form.txt:1:1: expected \"object\", found the end of the file"},
      {"end", "form.txt:1:1: expected \"object\", found \"end\""},
      {"object : T end", "form.txt:1:8: expected the object's name after \"object\", found \":\""},
      {"object end: T end", "form.txt:1:8: expected the object's name after \"object\", found \"end\""},
      {"object F TForm end", "form.txt:1:10: expected \":\" after the object's name, found \"TForm\""},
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
      {"object F: T\n  Hint = #256\nend", "form.txt:2:10: a character's number is 0 to 255"},
      {"object F: T\n  Left = -x1\nend", "form.txt:2:11: expected a digit after \"-\""},
      {"object F: T\n  Left = - 1\nend", "form.txt:2:11: expected a digit after \"-\""},
      {"object F: T\n  Left = 1.\nend", "form.txt:2:12: expected a digit after the decimal point"},
      {"object F: T\n  Left = 1e+\nend", "form.txt:2:13: expected a digit in the exponent"},
      {"object F: T\n  Left = 12ab\nend", "form.txt:2:12: unexpected \"a\" after a number"},
      {"object F: T\n  Left = 1 ;\nend", "form.txt:2:12: unexpected \";\""},
      {std::string("object F: T\n  \x01 = 1\nend"), "form.txt:2:3: unexpected byte 0x01"},
  };
  for (const TCase& test : cases) {
    // The text of the case is attached to each failure, since all cases share the same checks.
    SCOPED_TRACE(test.Text);
    const auto parsed = F::Parse(test.Text, "form.txt");
    // Error() is read only after the parse is known to have failed. An ASSERT leaves the whole
    // test, so the cases after a failing one are not run.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().Describe(), test.Message);
  }
}

TEST(FormText, DepthPathsAndSizeHaveLimits) {
  F::TLimits limits;
  // Both limits are set low so that short texts reach them: three levels are accepted and the
  // fourth is refused.
  limits.MaxDepth = 3;
  limits.MaxBytes = 200;
  const std::string deep = "object A: T object B: T object C: T end end end";
  EXPECT_TRUE(F::Parse(deep, "f", limits));
  // Each "object X: T " is 12 characters long, so the fourth object begins at column 37, and the
  // error points at its "object" word.
  const auto tooDeep = F::Parse("object A: T object B: T object C: T object D: T end end end end", "f", limits);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.Error().Kind, Platform::TErrorKind::Limit);
  EXPECT_EQ(tooDeep.Error().Describe(), "f:1:37: objects nest more than 3 deep");

  EXPECT_TRUE(F::Parse("object A: T a.b.c = 1 end", "f", limits));
  // The path begins at column 13 and each part with its dot takes two columns, so the fourth part,
  // d, is at 19.
  const auto longPath = F::Parse("object A: T a.b.c.d = 1 end", "f", limits);
  ASSERT_FALSE(longPath);
  EXPECT_EQ(longPath.Error().Describe(), "f:1:19: a property's path has more than 3 parts");

  // The text is 12 + 200 + 3 = 215 bytes. Its structure is valid, so only the size can be at
  // fault, and the message gives no line or column because it concerns the text as a whole.
  const auto large = F::Parse("object A: T\n" + std::string(200, ' ') + "end", "f", limits);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.Error().Kind, Platform::TErrorKind::Limit);
  EXPECT_EQ(large.Error().Describe(), "f: the form is larger than 200 bytes");

  // The default depth stops a form that would otherwise nest without end.
  std::string nested;
  // This makes 1,200,000 bytes of objects opened inside each other. The parse has to come back
  // with an error instead of using up the stack.
  for (int i = 0; i < 100000; ++i) nested += "object A: T ";
  EXPECT_FALSE(F::Parse(nested, "f"));
}

TEST(FormText, StringsAreQuotedWithControlCharactersByNumber) {
  struct TCase {
    std::string Bytes;
    std::string Text;
  };
  // The zero-byte case passes its length, because a std::string made from a plain literal would
  // end at the first zero. Byte 0x7F is written by number like the control characters, while bytes
  // from 0x80 up, here the two of a UTF-8 letter, stay inside the quotes unchanged. In '''' the
  // outer quotes delimit and the inner pair stands for one quote.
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
    // The quoted text goes through the full parser as well, so writer and reader are held to the
    // same rules.
    const F::TObject form = MustParse("object F: T\n  Hint = " + test.Text + "\nend\n");
    ASSERT_EQ(form.Properties.size(), 1u);
    EXPECT_EQ(form.Properties[0].Value.Text, test.Bytes);
  }
}

// Comparing with == would not do: it takes 0.0 and -0.0 as equal, and a NaN as different from
// itself.
bool SameBits(double left, double right) { return std::bit_cast<std::uint64_t>(left) == std::bit_cast<std::uint64_t>(right); }

TEST(FormText, DoublesAreWrittenShortestAndReadBackBitExact) {
  struct TCase {
    double Value;
    std::string Text;
  };
  // Shortest means the fewest digits that still read back to the same double, so 1.0 / 3.0 needs
  // 16 digits and the smallest subnormal only one. Whole numbers keep ".0", which sets 10.0 apart
  // from the integer 10; a text with an exponent, such as 1e+21, goes without it.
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
    // Infinities are checked for their text alone; reading back is asked of finite values.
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
    // Random bits spread over all exponents and both signs, which random numbers from a range
    // would not. About one pattern in 2048 has the exponent of an infinity or NaN and is skipped,
    // roughly 100 of the 200000.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = F::FormatDouble(value);
    const auto back = F::ParseDouble(text);
    if (!back || !SameBits(*back, value)) {
      // At most five texts are printed, but the count goes on, so the check after the loop still
      // gives the full number.
      if (++mismatches <= 5) ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FormText, NumbersOutOfRangeAreErrors) {
  // The largest double is about 1.8e308. A larger number is an error and does not turn into
  // infinity.
  EXPECT_FALSE(F::ParseDouble("1e999"));
  EXPECT_FALSE(F::ParseDouble("-1e999"));
  // The whole text has to be a number; a valid beginning is not enough.
  EXPECT_FALSE(F::ParseDouble("1.5x"));
  // The smallest value has no positive counterpart in a long long, so reading the digits first and
  // negating afterwards would overflow. The next line takes 2^63, one more than the largest value.
  EXPECT_EQ(*F::ParseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_FALSE(F::ParseInteger("9223372036854775808"));
  EXPECT_FALSE(F::ParseInteger("1.0"));
}

}  // namespace
