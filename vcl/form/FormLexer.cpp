// FormLexer.cpp - splitting form text into tokens.
// Those are identifiers, numbers, strings, binary data and the symbols.
#include "FormLexer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/base/Utf8.h"
#include "vcl/TypInfo.h"

namespace Vcl::FormText::Detail {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;

constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that go on a name after its first: one look-up a byte.
constexpr std::array<bool, 256> NameBytes = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[static_cast<std::size_t>(byte)] = IsLetter(static_cast<char>(byte)) || IsDigit(static_cast<char>(byte));
  return table;
}();
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsSuffix(char c) { return c == 's' || c == 'S' || c == 'd' || c == 'D' || c == 'c' || c == 'C' || c == 'f' || c == 'F'; }

// A character as a message shows it: "x" for a printable one, its byte value otherwise.
std::string Show(char c) {
  // A plain char may be negative from 128 up, which would spoil both the range test and the
  // printed number.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 32 && byte < 127) return std::string("\"") + c + "\"";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02X", byte);
  return text;
}

}  // namespace

// Words and numbers are shown with their own text, while strings and binary data are only named,
// so a message does not carry their content.
std::string Describe(const TToken& token) {
  switch (token.Kind) {
    case TTokenKind::Identifier:
    case TTokenKind::Integer:
    case TTokenKind::Float: return "\"" + Quote(token.Text) + "\"";
    case TTokenKind::String: return "a string";
    case TTokenKind::Binary: return "binary data";
    case TTokenKind::Colon: return "\":\"";
    case TTokenKind::Equals: return "\"=\"";
    case TTokenKind::Dot: return "\".\"";
    case TTokenKind::Comma: return "\",\"";
    case TTokenKind::Plus: return "\"+\"";
    case TTokenKind::OpenBracket: return "\"[\"";
    case TTokenKind::CloseBracket: return "\"]\"";
    case TTokenKind::OpenParen: return "\"(\"";
    case TTokenKind::CloseParen: return "\")\"";
    case TTokenKind::OpenAngle: return "\"<\"";
    case TTokenKind::CloseAngle: return "\">\"";
    case TTokenKind::EndOfText: return "the end of the file";
  }
  return "a token";
}

// Skipping the mark moves the offset but not the column, so places on the first line count as if
// the mark were not there.
TLexer::TLexer(std::string_view text, std::string_view fileName) : FText(text), FFileName(fileName) {
  // A UTF-8 byte-order mark, as editors on Windows write it.
  if (FText.substr(0, 3) == "\xEF\xBB\xBF") FOffset = 3;
}

TError TLexer::ErrorAt(TPlace place, std::string message) const {
  return TError(TErrorKind::Format, std::move(message)).At(std::string(FFileName), place.Line, place.Column);
}

void TLexer::SkipSpace() {
  // Most of a form's text is indentation: one pass over it, the place kept in locals.
  const std::size_t size = FText.size();
  std::size_t offset = FOffset;
  int line = FLine;
  int column = FColumn;
  for (; offset < size; ++offset) {
    const char c = FText[offset];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++column;
    } else if (c == '\n') {
      ++line;
      column = 1;
    } else {
      break;
    }
  }
  FOffset = offset;
  FLine = line;
  FColumn = column;
}

Platform::TStatus TLexer::Next(TToken& token) {
  SkipSpace();
  const TPlace start = Here();
  if (AtEnd()) {
    token.Kind = TTokenKind::EndOfText;
    token.Text.clear();
    token.Suffix = '\0';
    token.Place = start;
    return {};
  }
  const char c = Peek();
  if (IsLetter(c)) {
    Identifier(start, token);
    return {};
  }
  if (IsDigit(c) || c == '-' || c == '$') return Number(start, token);
  if (c == '\'' || c == '#') {
    token = KM_TRY(String(start));
    return {};
  }
  if (c == '{') {
    token = KM_TRY(Binary(start));
    return {};
  }
  TTokenKind symbol = TTokenKind::EndOfText;
  switch (c) {
    case ':': symbol = TTokenKind::Colon; break;
    case '=': symbol = TTokenKind::Equals; break;
    case '.': symbol = TTokenKind::Dot; break;
    case ',': symbol = TTokenKind::Comma; break;
    case '+': symbol = TTokenKind::Plus; break;
    case '[': symbol = TTokenKind::OpenBracket; break;
    case ']': symbol = TTokenKind::CloseBracket; break;
    case '(': symbol = TTokenKind::OpenParen; break;
    case ')': symbol = TTokenKind::CloseParen; break;
    case '<': symbol = TTokenKind::OpenAngle; break;
    case '>': symbol = TTokenKind::CloseAngle; break;
    default: return ErrorAt(start, "unexpected " + Show(c));
  }
  Advance();
  token.Kind = symbol;
  token.Text.clear();  // a symbol is named by its kind alone
  token.Suffix = '\0';
  token.Place = start;
  return {};
}

void TLexer::SkipDigits() {
  // Digits hold no line break: one step along the line for all of them.
  const std::size_t first = FOffset;
  const std::size_t size = FText.size();
  std::size_t end = first;
  while (end < size && IsDigit(FText[end])) ++end;
  FColumn += static_cast<int>(end - first);
  FOffset = end;
}

void TLexer::Identifier(TPlace start, TToken& token) {
  // A name holds no line break: one step along the line for all of it.
  const std::size_t first = FOffset;
  std::size_t end = first;
  const std::size_t size = FText.size();
  while (end < size && NameBytes[static_cast<unsigned char>(FText[end])]) ++end;
  FColumn += static_cast<int>(end - first);
  FOffset = end;
  token.Kind = TTokenKind::Identifier;
  token.Text.assign(FText.substr(first, end - first));
  token.Suffix = '\0';
  token.Place = start;
}

Platform::TStatus TLexer::Number(TPlace start, TToken& token) {
  const std::size_t first = FOffset;
  if (Peek() == '-') {
    Advance();
    // -Inf is the one word with a sign.
    if (IsLetter(Peek())) {
      const TPlace after = Here();
      TToken word;
      Identifier(start, word);
      if (!SameName(word.Text, "Inf")) return ErrorAt(after, "expected a digit after \"-\"");
      word.Text.insert(0, "-");
      token = std::move(word);
      return {};
    }
    if (!IsDigit(Peek()) && Peek() != '$') return ErrorAt(Here(), "expected a digit after \"-\"");
  }
  if (Peek() == '$') {
    Advance();
    if (HexDigit(Peek()) < 0) return ErrorAt(Here(), "expected a hexadecimal digit after \"$\"");
    while (HexDigit(Peek()) >= 0) Advance();
    if (IsLetter(Peek()) || IsDigit(Peek()))
      return ErrorAt(Here(), "unexpected " + Show(Peek()) + " after a hexadecimal number");
    token.Kind = TTokenKind::Integer;
    token.Text.assign(FText.substr(first, FOffset - first));
    token.Suffix = '\0';
    token.Place = start;
    return {};
  }
  SkipDigits();
  TTokenKind kind = TTokenKind::Integer;
  if (Peek() == '.') {
    kind = TTokenKind::Float;
    Advance();
    if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a digit after the decimal point");
    SkipDigits();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    kind = TTokenKind::Float;
    Advance();
    if (Peek() == '+' || Peek() == '-') Advance();
    if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a digit in the exponent");
    while (IsDigit(Peek())) Advance();
  }
  const std::size_t end = FOffset;
  char suffix = '\0';
  if (IsSuffix(Peek()) && !IsLetter(Peek(1)) && !IsDigit(Peek(1))) {
    kind = TTokenKind::Float;
    suffix = static_cast<char>(Peek() | 0x20);
    Advance();
  }
  if (IsLetter(Peek())) return ErrorAt(Here(), "unexpected " + Show(Peek()) + " after a number");
  token.Kind = kind;
  token.Text.assign(FText.substr(first, end - first));
  token.Suffix = suffix;
  token.Place = start;
  return {};
}

TResult<TToken> TLexer::String(TPlace start) {
  std::string bytes;
  while (Peek() == '\'' || Peek() == '#') {
    if (Peek() == '#') {
      const TPlace hash = Here();
      Advance();
      std::uint32_t code = 0;
      const std::string range = "a character's number is 0 to 1114111 ($10FFFF), not a surrogate";
      if (Peek() == '$') {
        Advance();
        if (HexDigit(Peek()) < 0) return ErrorAt(Here(), "expected a hexadecimal digit after \"#$\"");
        while (HexDigit(Peek()) >= 0) {
          code = code * 16 + static_cast<std::uint32_t>(HexDigit(Peek()));
          if (code > 0x10FFFF) return ErrorAt(hash, range);
          Advance();
        }
      } else {
        if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a character's number after \"#\"");
        while (IsDigit(Peek())) {
          code = code * 10 + static_cast<std::uint32_t>(Peek() - '0');
          if (code > 0x10FFFF) return ErrorAt(hash, range);
          Advance();
        }
      }
      if (code >= 0xD800 && code <= 0xDFFF) return ErrorAt(hash, range);
      // Up to 255 a character is its byte, as the class library's 8-bit strings hold it; above,
      // its UTF-8 bytes.
      if (code <= 255)
        bytes.push_back(static_cast<char>(code));
      else
        Platform::AppendUtf8(bytes, code);
      continue;
    }
    const TPlace quote = Here();
    Advance();
    for (;;) {
      // The run up to the next quote at once.
      const std::size_t stop = std::min(FText.find_first_of("'\n\r", FOffset), FText.size());
      bytes.append(FText.data() + FOffset, stop - FOffset);
      SkipOnLine(stop - FOffset);
      if (AtEnd() || Peek() == '\n' || Peek() == '\r')
        return ErrorAt(quote, "the string is not closed on its line (a quote is written '')");
      Advance();
      if (Peek() != '\'') break;
      bytes.push_back('\'');
      Advance();
    }
  }
  return TToken{TTokenKind::String, std::move(bytes), '\0', start};
}

// Two digits make a byte, the higher half first: "4A" gives 4 * 16 + 10 = 74. The result is raw
// bytes and may contain zeros.
TResult<TToken> TLexer::Binary(TPlace start) {
  Advance();
  std::string bytes;
  // Holds the first digit of a pair; -1 means that none is waiting.
  int high = -1;
  for (;;) {
    // Skipped before each digit, so line breaks may fall anywhere, even between the two digits of
    // a byte.
    SkipSpace();
    if (AtEnd()) return ErrorAt(start, "binary data is not closed by \"}\"");
    if (Peek() == '}') break;
    const int digit = HexDigit(Peek());
    if (digit < 0) return ErrorAt(Here(), "expected a hexadecimal digit or \"}\" in binary data, found " + Show(Peek()));
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
    Advance();
  }
  // Reached only at the closing brace, where a waiting digit means that the last byte lacks its
  // second half.
  if (high >= 0) return ErrorAt(Here(), "binary data has an odd number of hexadecimal digits");
  Advance();
  return TToken{TTokenKind::Binary, std::move(bytes), '\0', start};
}

}  // namespace Vcl::FormText::Detail
