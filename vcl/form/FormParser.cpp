// FormParser.cpp - the text form format's objects and property lines.
// Read one at a time into a sink within the limits; the tree, the numbers.
#include "vcl/form/FormText.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "FormLexer.h"
#include "vcl/TypInfo.h"

namespace Vcl::FormText {

Platform::TStatus ReadBinary(std::string_view bytes, std::string_view fileName, TFormSink& sink, const TLimits& limits);
Platform::TResult<TObjectHeader> ReadBinaryRootHeader(std::string_view bytes, std::string_view fileName);

namespace {

using Detail::TLexer;
using Detail::TToken;
using Detail::TTokenKind;
using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

bool IsWord(const TToken& token, std::string_view word) {
  return token.Kind == TTokenKind::Identifier && SameName(token.Text, word);
}

bool IsObjectWord(const TToken& token) {
  // "object" and "inline" have six letters, "inherited" nine: most names are none of them.
  const std::size_t size = token.Text.size();
  if (size != 6 && size != 9) return false;
  return IsWord(token, "object") || IsWord(token, "inherited") || IsWord(token, "inline");
}

class TParser {
public:
  TParser(std::string_view text, std::string_view fileName, const TLimits& limits)
      : FLexer(text, fileName), FLimits(limits), FFileName(fileName) {}

  // The first Advance fills FToken before anything looks at it. The form's own object is depth 1,
  // and a token left after its "end" is an error even though the sink has already had EndObject.
  TStatus Form(TFormSink& sink) {
    KM_TRY(Advance());
    KM_TRY(Object(sink, 1));
    if (FToken.Kind != TTokenKind::EndOfText) return Expected("the end of the file after the form's \"end\"");
    return {};
  }

  // Stops one token past the header, since only that token tells whether an index in brackets
  // follows. Errors further down the text are not noticed here.
  TResult<TObjectHeader> RootHeader() {
    KM_TRY(Advance());
    return Header();
  }

private:
  TStatus Advance() {
    return FLexer.Next(FToken);
  }

  // The messages are made only for an error: what is expected is named by a constant.
  TError Expected(std::string_view what) const {
    return FLexer.ErrorAt(FToken.Place, "expected " + std::string(what) + ", found " + Detail::Describe(FToken));
  }

  TError TooDeep(const std::string& what) const {
    return ErrorAt(TErrorKind::Limit, FFileName, FToken.Place,
                   what + " nest more than " + std::to_string(FLimits.MaxDepth) + " deep");
  }

  // These words cannot name a component, class or property, which lets Object tell a property line
  // from a nested object or the end by one token. "item" is not among them: it has a meaning only
  // inside a collection.
  bool IsReserved(const TToken& token) const {
    return (token.Text.size() == 3 && IsWord(token, "end")) || IsObjectWord(token);
  }

  // The current token, which must be an identifier; then the next.
  bool AtName() const { return FToken.Kind == TTokenKind::Identifier && !IsReserved(FToken); }

  TResult<TToken> TakeIdentifier(std::string_view what) {
    if (!AtName()) return Expected(what);
    // The token is moved out whole and Advance refills FToken at once. When no name is here FToken
    // is still untouched, so Expected can describe it.
    TToken taken = std::move(FToken);
    KM_TRY(Advance());
    return taken;
  }

  TStatus Take(TTokenKind kind, std::string_view what) {
    if (FToken.Kind != kind) return Expected(what);
    return Advance();
  }

  // An integer that an order index or an item's index holds.
  TResult<long long> Index() {
    if (FToken.Kind != TTokenKind::Integer) return Expected("an index");
    TResult<long long> index = ParseInteger(FToken.Text);
    // Checked while the number is still the current token, so the error points at it. With a
    // 32-bit int, 2147483647 is accepted and 2147483648 is refused.
    if (!index || *index < 0 || *index > std::numeric_limits<int>::max())
      return FLexer.ErrorAt(FToken.Place, "an index is 0 to " + std::to_string(std::numeric_limits<int>::max()) +
                                              ", not " + Quote(FToken.Text));
    KM_TRY(Advance());
    return *index;
  }

  // "object Name: TClass [index]", or inherited or inline for object; at that word.
  TResult<TObjectHeader> Header() {
    // For "object Button1: TButton [2]" the name is Button1, the class TButton and the index 2;
    // for "object TButton" the name stays empty and the class is TButton.
    TObjectHeader header;
    if (!IsObjectWord(FToken)) return Expected("\"object\"");
    header.Kind = IsWord(FToken, "object")      ? TObjectKind::Object
                  : IsWord(FToken, "inherited") ? TObjectKind::Inherited
                                                : TObjectKind::Inline;
    header.Place = FToken.Place;
    // The word as written; the message is made only when no name follows.
    const std::string word = FToken.Text;
    KM_TRY(Advance());
    if (!AtName()) return Expected("the object's name or class after \"" + word + "\"");
    TToken first = KM_TRY(TakeIdentifier({}));
    if (FToken.Kind == TTokenKind::Colon) {
      KM_TRY(Advance());
      header.Name = std::move(first.Text);
      header.NamePlace = first.Place;
      const TToken className = KM_TRY(TakeIdentifier("a class name after \":\""));
      header.ClassName = className.Text;
      header.ClassPlace = className.Place;
    } else {
      // An object without a name: the one identifier is its class.
      header.ClassName = std::move(first.Text);
      header.ClassPlace = first.Place;
      header.NamePlace = first.Place;
    }
    if (FToken.Kind == TTokenKind::OpenBracket) {
      KM_TRY(Advance());
      header.HasIndex = true;
      header.Index = KM_TRY(Index());
      KM_TRY(Take(TTokenKind::CloseBracket, "\"]\" after the object's index"));
    }
    return header;
  }

  // The object's header, property lines, nested objects, "end"; at its first word.
  TStatus Object(TFormSink& sink, int depth) {
    const TObjectHeader header = KM_TRY(Header());
    KM_TRY(sink.BeginObject(header));
    bool children = false;
    TPropertyLine line;
    for (;;) {
      if (IsWord(FToken, "end")) {
        KM_TRY(Advance());
        return sink.EndObject();
      }
      if (IsObjectWord(FToken)) {
        if (depth >= FLimits.MaxDepth) return TooDeep("objects");
        children = true;
        KM_TRY(Object(sink, depth + 1));
        continue;
      }
      if (FToken.Kind == TTokenKind::EndOfText)
        return Expected("\"end\" of object " + Quote(header.Name.empty() ? header.ClassName : header.Name) +
                        " (line " + std::to_string(header.Place.Line) + ")");
      if (FToken.Kind != TTokenKind::Identifier || children)
        return Expected(children ? "\"object\" or \"end\"" : "a property, \"object\" or \"end\"");
      KM_TRY(Property(line, depth));
      KM_TRY(sink.Property(line));
    }
  }

  // Name[.Name...] = value; at the first name. The line's strings keep their room from one
  // line to the next.
  TStatus Property(TPropertyLine& line, int depth) {
    std::size_t parts = 0;
    for (;;) {
      if (static_cast<int>(parts) >= FLimits.MaxDepth)
        return ErrorAt(TErrorKind::Limit, FFileName, FToken.Place,
                       "a property's path has more than " + std::to_string(FLimits.MaxDepth) + " parts");
      if (!AtName()) return Expected(parts == 0 ? "a property's name" : "a property's name after \".\"");
      if (parts < line.Path.size()) {
        line.Path[parts].swap(FToken.Text);
        line.PathPlaces[parts] = FToken.Place;
      } else {
        line.Path.push_back(std::move(FToken.Text));
        line.PathPlaces.push_back(FToken.Place);
      }
      ++parts;
      KM_TRY(Advance());
      if (FToken.Kind != TTokenKind::Dot) break;
      KM_TRY(Advance());
    }
    if (line.Path.size() != parts) {
      line.Path.resize(parts);
      line.PathPlaces.resize(parts);
    }
    KM_TRY(Take(TTokenKind::Equals, "\"=\" after the property's name"));
    line.Value.Clear();
    return Value(line.Value, depth);
  }

  TStatus Value(TValue& value, int depth) {
    if (depth > FLimits.MaxDepth) return TooDeep("values");
    value.Place = FToken.Place;
    switch (FToken.Kind) {
      case TTokenKind::Identifier:
        if (IsReserved(FToken)) return Expected("a value after \"=\"");
        value.Kind = TValueKind::Identifier;
        value.Text = std::move(FToken.Text);
        KM_TRY(Advance());
        // A name of another form's component: Form2.Button1.
        while (FToken.Kind == TTokenKind::Dot) {
          KM_TRY(Advance());
          const TToken part = KM_TRY(TakeIdentifier("a name after \".\""));
          value.Text += "." + part.Text;
        }
        return {};
      case TTokenKind::Integer:
      case TTokenKind::Float:
        value.Kind = FToken.Kind == TTokenKind::Integer ? TValueKind::Integer : TValueKind::Float;
        value.Text = std::move(FToken.Text);
        value.Suffix = FToken.Suffix;
        return Advance();
      case TTokenKind::String:
        value.Kind = TValueKind::String;
        value.Text = std::move(FToken.Text);
        KM_TRY(Advance());
        // Pieces joined by "+" become one value: 'ab' + 'cd' gives abcd.
        while (FToken.Kind == TTokenKind::Plus) {
          KM_TRY(Advance());
          if (FToken.Kind != TTokenKind::String) return Expected("a string after \"+\"");
          value.Text += FToken.Text;
          KM_TRY(Advance());
        }
        return {};
      case TTokenKind::Binary:
        value.Kind = TValueKind::Binary;
        value.Text = std::move(FToken.Text);
        return Advance();
      case TTokenKind::OpenBracket:
        value.Kind = TValueKind::Set;
        KM_TRY(Advance());
        // The empty set is settled here; in the loop a name is needed after a comma, so [a,] is
        // refused.
        if (FToken.Kind == TTokenKind::CloseBracket) return Advance();
        for (;;) {
          TValue& element = value.Items.emplace_back();
          element.Place = FToken.Place;
          element.Text = KM_TRY(TakeIdentifier("a name in the set")).Text;
          if (FToken.Kind == TTokenKind::CloseBracket) return Advance();
          KM_TRY(Take(TTokenKind::Comma, "\",\" or \"]\" in the set"));
        }
      case TTokenKind::OpenParen:
        value.Kind = TValueKind::List;
        KM_TRY(Advance());
        while (FToken.Kind != TTokenKind::CloseParen) {
          if (FToken.Kind == TTokenKind::EndOfText) return Expected("\")\" at the end of the list");
          KM_TRY(Value(value.Items.emplace_back(), depth + 1));
        }
        return Advance();
      case TTokenKind::OpenAngle:
        value.Kind = TValueKind::Collection;
        KM_TRY(Advance());
        // <item A = 1 end item A = 2 end> gives two entries with one property each, and <> gives
        // none.
        while (FToken.Kind != TTokenKind::CloseAngle) {
          if (!IsWord(FToken, "item")) return Expected("\"item\" or \">\" in the collection");
          TCollectionItem& item = value.Entries.emplace_back();
          item.Place = FToken.Place;
          KM_TRY(Advance());
          if (FToken.Kind == TTokenKind::OpenBracket) {
            KM_TRY(Advance());
            item.HasIndex = true;
            item.Index = KM_TRY(Index());
            KM_TRY(Take(TTokenKind::CloseBracket, "\"]\" after the item's index"));
          }
          while (!IsWord(FToken, "end")) {
            if (FToken.Kind != TTokenKind::Identifier || IsReserved(FToken))
              return Expected("a property or \"end\" in the item");
            if (depth + 1 > FLimits.MaxDepth) return TooDeep("values");
            KM_TRY(Property(item.Properties.emplace_back(), depth + 1));
          }
          KM_TRY(Advance());
        }
        return Advance();
      default: return Expected("a value after \"=\"");
    }
  }

  TLexer FLexer;
  TLimits FLimits;
  std::string FFileName;
  TToken FToken;
};

// A form of exactly MaxBytes passes. The error carries the file's name but no line, since nothing
// has been parsed yet.
TStatus CheckSize(std::string_view bytes, std::string_view fileName, const TLimits& limits) {
  if (bytes.size() > limits.MaxBytes)
    return TError(TErrorKind::Limit, "the form is larger than " + std::to_string(limits.MaxBytes) + " bytes")
        .At(std::string(fileName));
  return {};
}

// Builds the tree of what it is handed.
class TTreeBuilder final : public TFormSink {
public:
  // The enclosing object is the top of the stack; the root has none. The pointers into Children
  // stay valid because an object gets its next child only after the last one has ended and left
  // the stack, so a vector never grows while a pointer into it is held.
  TStatus BeginObject(const TObjectHeader& header) override {
    TObject* object = FStack.empty() ? &FRoot : &FStack.back()->Children.emplace_back();
    static_cast<TObjectHeader&>(*object) = header;
    FStack.push_back(object);
    return {};
  }
  TStatus Property(const TPropertyLine& line) override {
    FStack.back()->Properties.push_back(line);
    return {};
  }
  TStatus EndObject() override {
    FStack.pop_back();
    return {};
  }
  TObject FRoot;

private:
  std::vector<TObject*> FStack;
};

}  // namespace

bool IsBinary(std::string_view bytes) { return bytes.substr(0, 4) == "TPF0"; }

Platform::TError ErrorAt(TErrorKind kind, std::string_view fileName, TPlace place, std::string message) {
  if (place.Line > 0) return TError(kind, std::move(message)).At(std::string(fileName), place.Line, place.Column);
  return TError(kind, "offset " + std::to_string(place.Offset) + ": " + message).At(std::string(fileName));
}

std::string Quote(std::string_view text) {
  constexpr std::size_t Most = 60;
  if (text.size() <= Most) return std::string(text);
  // text[60] exists, because the text is longer than 60 bytes. If a three-byte character occupies
  // bytes 59 to 61, text[60] is a continuation byte, the cut moves back to 59, and the result is
  // 59 bytes and the dots.
  std::size_t cut = Most;
  // Not inside a UTF-8 character: back over its continuation bytes to its first.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

TStatus Read(std::string_view bytes, std::string_view fileName, TFormSink& sink, const TLimits& limits) {
  KM_TRY(CheckSize(bytes, fileName, limits));
  if (IsBinary(bytes)) return ReadBinary(bytes, fileName, sink, limits);
  return TParser(bytes, fileName, limits).Form(sink);
}

TResult<TObjectHeader> ReadRootHeader(std::string_view bytes, std::string_view fileName, const TLimits& limits) {
  KM_TRY(CheckSize(bytes, fileName, limits));
  if (IsBinary(bytes)) return ReadBinaryRootHeader(bytes, fileName);
  return TParser(bytes, fileName, limits).RootHeader();
}

TResult<TObject> Parse(std::string_view bytes, std::string_view fileName, const TLimits& limits) {
  TTreeBuilder builder;
  KM_TRY(Read(bytes, fileName, builder, limits));
  // FRoot is a member, so without the move the whole tree would be copied. After an error the
  // half-built tree goes with the builder.
  return std::move(builder.FRoot);
}

namespace {

// On the x87 (32-bit x86 without SSE2 arithmetic, as the Windows target is built), the
// conversion's fast path multiplies two exact doubles and relies on the product being rounded
// once; at the x87's usual 64-bit precision it is rounded twice, first to 64 bits and then to
// 53, and now and then comes out one unit in the last place off. Precision control at 53 bits
// rounds it once, to the double; the caller's control word is given back afterwards.
#if defined(__i386__) && !defined(__SSE2_MATH__)
class TDoubleRounding {
public:
  TDoubleRounding() {
    __asm__ volatile("fnstcw %0" : "=m"(FSaved));
    // Bits 8 and 9 hold the precision control, and binary 10 there means 53 bits: a control word
    // of 0x037F becomes 0x027F. The exception masks and the rounding mode keep the caller's
    // settings.
    const std::uint16_t control = static_cast<std::uint16_t>((FSaved & ~0x0300u) | 0x0200u);
    __asm__ volatile("fldcw %0" : : "m"(control));
  }
  ~TDoubleRounding() { __asm__ volatile("fldcw %0" : : "m"(FSaved)); }
  TDoubleRounding(const TDoubleRounding&) = delete;
  TDoubleRounding& operator=(const TDoubleRounding&) = delete;

private:
  std::uint16_t FSaved = 0;
};
// Whether a division is rounded once to a double where it is written. On the x87 only the
// control word above makes it so, and the compiler may move plain arithmetic across the
// instructions that set it: there, numbers go the full conversion's way alone.
constexpr bool DividesExactly = false;
#else
class TDoubleRounding {};
constexpr bool DividesExactly = true;
#endif

// Whether a decimal number that a double cannot hold is too small (rather than too large): the
// power of ten of its first significant digit is negative.
bool Underflows(std::string_view text) {
  // Called only after from_chars has matched the whole text as a number, so the characters need no
  // checking. "0.00012e5" has three zeros after the point, so position is -4, and with the
  // exponent 5 the sum is 1: not an underflow. "1e-400" gives 0 - 400: an underflow.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long position = 0;  // the power of ten of the first significant digit, before the exponent
  bool seenPoint = false;
  bool significant = false;
  long long integerDigits = 0;
  long long leadingFractionZeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seenPoint = true;
      continue;
    }
    if (!significant && text[i] == '0') {
      if (seenPoint) ++leadingFractionZeros;
      continue;
    }
    if (!significant) significant = true;
    if (!seenPoint && significant) ++integerDigits;
  }
  if (!significant) return true;
  // With whole digits, "123.4" gives 3 - 1 = 2; without them, "0.05" gives -(1 + 1) = -2.
  position = integerDigits > 0 ? integerDigits - 1 : -(leadingFractionZeros + 1);
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size(); ++i)
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  return position + exponent < 0;
}

// Most numbers in a form are a few decimal digits with a point ("-4.999"). With at most 15
// digits they are an integer below 2^53 divided by a power of ten up to 10^15, both exact
// doubles, and the one division, correctly rounded, gives the double nearest the decimal, as the
// full conversion does. False for any other spelling, which the full conversion reads.
bool ShortDecimal(std::string_view text, double& value) {
  if constexpr (!DividesExactly) return false;
  static constexpr double Powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point; -1 before it
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (fraction >= 0 || count == 0) return false;
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++count > 15) return false;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (count == 0 || fraction == 0) return false;
  double magnitude = static_cast<double>(digits);
  if (fraction > 0) magnitude /= Powers[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

TResult<double> ParseDouble(std::string_view text) {
  [[maybe_unused]] const TDoubleRounding rounding;
  if (text.size() > 1 && text[0] == '$') {
    const long long integer = KM_TRY(ParseInteger(text));
    return static_cast<double>(integer);
  }
  if (text.size() > 2 && text[0] == '-' && text[1] == '$') {
    const long long integer = KM_TRY(ParseInteger(text));
    return static_cast<double>(integer);
  }
  double value = 0.0;
  if (ShortDecimal(text, value)) return value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    if (Underflows(text)) return !text.empty() && text[0] == '-' ? -0.0 : 0.0;
    return TError(TErrorKind::Invalid, "the number " + Quote(text) + " is out of the range of a double");
  }
  if (error != std::errc() || end != text.data() + text.size())
    return TError(TErrorKind::Format, "\"" + Quote(text) + "\" is not a number");
  return value;
}

TResult<long long> ParseInteger(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!digits.empty() && digits[0] == '$') {
    // Hexadecimal: the digits' value, within the range once the sign is applied.
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data() + 1, digits.data() + digits.size(), magnitude, 16);
    // The negative side reaches one further: -$8000000000000000 is the least long long, while
    // $8000000000000000 is out of range. Large patterns do not wrap to negative numbers.
    const unsigned long long most =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (error == std::errc::result_out_of_range || (error == std::errc() && magnitude > most))
      return TError(TErrorKind::Invalid, "the integer " + Quote(text) + " is out of range");
    if (error != std::errc() || end != digits.data() + digits.size() || digits.size() < 2)
      return TError(TErrorKind::Format, "\"" + Quote(text) + "\" is not an integer");
    if (!negative) return static_cast<long long>(magnitude);
    // Settled first, because magnitude - 1 would wrap round for zero.
    if (magnitude == 0) return 0LL;
    // A magnitude of 2^63 does not fit a long long, so one is taken off before the conversion and
    // one more after the negation: -(2^63 - 1) - 1 is the least value.
    return -static_cast<long long>(magnitude - 1) - 1;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return TError(TErrorKind::Invalid, "the integer " + Quote(text) + " is out of range");
  if (error != std::errc() || end != text.data() + text.size())
    return TError(TErrorKind::Format, "\"" + Quote(text) + "\" is not an integer");
  return value;
}

}  // namespace Vcl::FormText
