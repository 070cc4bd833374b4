// FormParser.cpp - the text form format's objects and property lines, read into a syntax tree within the limits.
#include "vcl/form/FormText.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "FormLexer.h"
#include "vcl/TypInfo.h"

namespace Vcl::FormText {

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

class TParser {
public:
  TParser(std::string_view text, std::string_view fileName, const TLimits& limits)
      : FLexer(text, fileName), FLimits(limits), FFileName(fileName) {}

  TResult<TObject> Form() {
    KM_TRY(Advance());
    TObject root;
    KM_TRY(Object(root, 1));
    if (FToken.Kind != TTokenKind::EndOfText)
      return Expected("the end of the file after the form's \"end\"");
    return root;
  }

private:
  TStatus Advance() {
    FToken = KM_TRY(FLexer.Next());
    return {};
  }

  TError Expected(const std::string& what) const {
    return FLexer.ErrorAt(FToken.Place, "expected " + what + ", found " + Detail::Describe(FToken));
  }

  // The current token, which must be an identifier; then the next.
  TResult<TToken> TakeIdentifier(const std::string& what) {
    if (FToken.Kind != TTokenKind::Identifier || IsWord(FToken, "object") || IsWord(FToken, "end"))
      return Expected(what);
    TToken taken = FToken;
    KM_TRY(Advance());
    return taken;
  }

  TStatus Take(TTokenKind kind, const std::string& what) {
    if (FToken.Kind != kind) return Expected(what);
    return Advance();
  }

  // "object Name: TClass", property lines, nested objects, "end"; at the word object.
  TStatus Object(TObject& object, int depth) {
    if (!IsWord(FToken, "object")) return Expected("\"object\"");
    object.Place = FToken.Place;
    KM_TRY(Advance());
    const TToken name = KM_TRY(TakeIdentifier("the object's name after \"object\""));
    object.Name = name.Text;
    object.NamePlace = name.Place;
    KM_TRY(Take(TTokenKind::Colon, "\":\" after the object's name"));
    const TToken className = KM_TRY(TakeIdentifier("a class name after \":\""));
    object.ClassName = className.Text;
    object.ClassPlace = className.Place;

    for (;;) {
      if (IsWord(FToken, "end")) return Advance();
      if (IsWord(FToken, "object")) {
        if (depth >= FLimits.MaxDepth)
          return TError(TErrorKind::Limit, "objects nest more than " + std::to_string(FLimits.MaxDepth) + " deep")
              .At(FileName(), FToken.Place.Line, FToken.Place.Column);
        TObject child;
        KM_TRY(Object(child, depth + 1));
        object.Children.push_back(std::move(child));
        continue;
      }
      if (FToken.Kind == TTokenKind::EndOfText)
        return Expected("\"end\" of object " + object.Name + " (line " + std::to_string(object.Place.Line) + ")");
      if (FToken.Kind != TTokenKind::Identifier || !object.Children.empty())
        return Expected(object.Children.empty() ? "a property, \"object\" or \"end\"" : "\"object\" or \"end\"");
      TPropertyLine line;
      KM_TRY(Property(line));
      object.Properties.push_back(std::move(line));
    }
  }

  // Name[.Name...] = value; at the first name.
  TStatus Property(TPropertyLine& line) {
    for (;;) {
      if (static_cast<int>(line.Path.size()) >= FLimits.MaxDepth)
        return TError(TErrorKind::Limit, "a property's path has more than " + std::to_string(FLimits.MaxDepth) +
                                             " parts")
            .At(FileName(), FToken.Place.Line, FToken.Place.Column);
      const TToken part =
          KM_TRY(TakeIdentifier(line.Path.empty() ? "a property's name" : "a property's name after \".\""));
      line.Path.push_back(part.Text);
      line.PathPlaces.push_back(part.Place);
      if (FToken.Kind != TTokenKind::Dot) break;
      KM_TRY(Advance());
    }
    KM_TRY(Take(TTokenKind::Equals, "\"=\" after the property's name"));
    TValue& value = line.Value;
    value.Place = FToken.Place;
    switch (FToken.Kind) {
      case TTokenKind::Identifier:
        if (IsWord(FToken, "object") || IsWord(FToken, "end")) return Expected("a value after \"=\"");
        value.Kind = TValueKind::Identifier;
        break;
      case TTokenKind::Integer: value.Kind = TValueKind::Integer; break;
      case TTokenKind::Float: value.Kind = TValueKind::Float; break;
      case TTokenKind::String: value.Kind = TValueKind::String; break;
      default: return Expected("a value after \"=\"");
    }
    value.Text = std::move(FToken.Text);
    return Advance();
  }

  std::string FileName() const { return FFileName; }

  TLexer FLexer;
  TLimits FLimits;
  std::string FFileName;
  TToken FToken;
};

}  // namespace

TResult<TObject> Parse(std::string_view text, std::string_view fileName, const TLimits& limits) {
  if (text.size() > limits.MaxBytes)
    return TError(TErrorKind::Limit, "the form is larger than " + std::to_string(limits.MaxBytes) + " bytes")
        .At(std::string(fileName));
  return TParser(text, fileName, limits).Form();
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
    const std::uint16_t control = static_cast<std::uint16_t>((FSaved & ~0x0300u) | 0x0200u);
    __asm__ volatile("fldcw %0" : : "m"(control));
  }
  ~TDoubleRounding() { __asm__ volatile("fldcw %0" : : "m"(FSaved)); }
  TDoubleRounding(const TDoubleRounding&) = delete;
  TDoubleRounding& operator=(const TDoubleRounding&) = delete;

private:
  std::uint16_t FSaved = 0;
};
#else
class TDoubleRounding {};
#endif

}  // namespace

TResult<double> ParseDouble(std::string_view text) {
  [[maybe_unused]] const TDoubleRounding rounding;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return TError(TErrorKind::Invalid, "the number " + std::string(text) + " is out of the range of a double");
  if (error != std::errc() || end != text.data() + text.size())
    return TError(TErrorKind::Format, "\"" + std::string(text) + "\" is not a number");
  return value;
}

TResult<long long> ParseInteger(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range)
    return TError(TErrorKind::Invalid, "the integer " + std::string(text) + " is out of range");
  if (error != std::errc() || end != text.data() + text.size())
    return TError(TErrorKind::Format, "\"" + std::string(text) + "\" is not an integer");
  return value;
}

}  // namespace Vcl::FormText
