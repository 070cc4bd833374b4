// FormLexer.cpp - splitting form text into identifiers, numbers, strings and the three symbols.
#include "FormLexer.h"

#include <cstdio>

#include "vcl/TypInfo.h"

namespace Vcl::FormText::Detail {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character as a message shows it: "x" for a printable one, its byte value otherwise.
std::string Show(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 32 && byte < 127) return std::string("\"") + c + "\"";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02X", byte);
  return text;
}

}  // namespace

std::string Describe(const TToken& token) {
  switch (token.Kind) {
    case TTokenKind::Identifier:
    case TTokenKind::Integer:
    case TTokenKind::Float: return "\"" + token.Text + "\"";
    case TTokenKind::String: return "a string";
    case TTokenKind::Colon: return "\":\"";
    case TTokenKind::Equals: return "\"=\"";
    case TTokenKind::Dot: return "\".\"";
    case TTokenKind::EndOfText: return "the end of the file";
  }
  return "a token";
}

TError TLexer::ErrorAt(TPlace place, std::string message) const {
  return TError(TErrorKind::Format, std::move(message)).At(std::string(FFileName), place.Line, place.Column);
}

void TLexer::Advance() {
  if (FText[FOffset] == '\n') {
    ++FLine;
    FColumn = 1;
  } else {
    ++FColumn;
  }
  ++FOffset;
}

void TLexer::SkipSpace() {
  while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) Advance();
}

TResult<TToken> TLexer::Next() {
  SkipSpace();
  const TPlace start = Here();
  if (AtEnd()) return TToken{TTokenKind::EndOfText, {}, start};
  const char c = Peek();
  if (IsLetter(c)) return Identifier(start);
  if (IsDigit(c) || c == '-') return Number(start);
  if (c == '\'' || c == '#') return String(start);
  const TTokenKind symbol = c == ':' ? TTokenKind::Colon : c == '=' ? TTokenKind::Equals : TTokenKind::Dot;
  if (c == ':' || c == '=' || c == '.') {
    Advance();
    return TToken{symbol, std::string(1, c), start};
  }
  return ErrorAt(start, "unexpected " + Show(c));
}

TToken TLexer::Identifier(TPlace start) {
  const std::size_t first = FOffset;
  while (!AtEnd() && (IsLetter(Peek()) || IsDigit(Peek()))) Advance();
  return TToken{TTokenKind::Identifier, std::string(FText.substr(first, FOffset - first)), start};
}

TResult<TToken> TLexer::Number(TPlace start) {
  const std::size_t first = FOffset;
  if (Peek() == '-') {
    Advance();
    // -Inf is the one word with a sign.
    if (IsLetter(Peek())) {
      const TPlace after = Here();
      TToken word = Identifier(start);
      if (!SameName(word.Text, "Inf")) return ErrorAt(after, "expected a digit after \"-\"");
      word.Text.insert(0, "-");
      return word;
    }
    if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a digit after \"-\"");
  }
  while (IsDigit(Peek())) Advance();
  TTokenKind kind = TTokenKind::Integer;
  if (Peek() == '.') {
    kind = TTokenKind::Float;
    Advance();
    if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a digit after the decimal point");
    while (IsDigit(Peek())) Advance();
  }
  if (Peek() == 'e' || Peek() == 'E') {
    kind = TTokenKind::Float;
    Advance();
    if (Peek() == '+' || Peek() == '-') Advance();
    if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a digit in the exponent");
    while (IsDigit(Peek())) Advance();
  }
  if (IsLetter(Peek())) return ErrorAt(Here(), "unexpected " + Show(Peek()) + " after a number");
  return TToken{kind, std::string(FText.substr(first, FOffset - first)), start};
}

TResult<TToken> TLexer::String(TPlace start) {
  std::string bytes;
  while (Peek() == '\'' || Peek() == '#') {
    if (Peek() == '#') {
      const TPlace hash = Here();
      Advance();
      if (!IsDigit(Peek())) return ErrorAt(Here(), "expected a character's number after \"#\"");
      int code = 0;
      while (IsDigit(Peek())) {
        code = code * 10 + (Peek() - '0');
        if (code > 255) return ErrorAt(hash, "a character's number is 0 to 255");
        Advance();
      }
      bytes.push_back(static_cast<char>(code));
      continue;
    }
    const TPlace quote = Here();
    Advance();
    for (;;) {
      if (AtEnd() || Peek() == '\n' || Peek() == '\r')
        return ErrorAt(quote, "the string is not closed on its line (a quote is written '')");
      if (Peek() == '\'') {
        Advance();
        if (Peek() != '\'') break;
      }
      bytes.push_back(Peek());
      Advance();
    }
  }
  return TToken{TTokenKind::String, std::move(bytes), start};
}

}  // namespace Vcl::FormText::Detail
