// FormLexer.h - the tokens of the text form format, one at a time, each with its line and column.
#pragma once

#include <string>
#include <string_view>

#include "vcl/form/FormText.h"
#include "platform/base/Result.h"

namespace Vcl::FormText::Detail {

enum class TTokenKind {
  Identifier,
  Integer,
  Float,
  String,
  Binary,  // { hexadecimal digits }: Text holds the bytes
  Colon,
  Equals,
  Dot,
  Comma,
  Plus,
  OpenBracket,
  CloseBracket,
  OpenParen,
  CloseParen,
  OpenAngle,
  CloseAngle,
  EndOfText
};

struct TToken {
  TTokenKind Kind = TTokenKind::EndOfText;
  std::string Text;  // as TValue::Text: the name, the number as written, or the string's bytes; empty for a symbol
  char Suffix = '\0';
  TPlace Place;
};

// How a token is named in a message: "\"end\"", "\":\"", "a string", "the end of the file".
std::string Describe(const TToken& token);

class TLexer {
public:
  TLexer(std::string_view text, std::string_view fileName);

  // The next token, into `token` (whose text keeps its room from one token to the next); an
  // error at a character that begins none, or at a string or number that is not complete.
  Platform::TStatus Next(TToken& token);

  Platform::TError ErrorAt(TPlace place, std::string message) const;

private:
  bool AtEnd() const { return FOffset >= FText.size(); }
  char Peek(std::size_t ahead = 0) const { return FOffset + ahead < FText.size() ? FText[FOffset + ahead] : '\0'; }
  void Advance() {
    if (FText[FOffset] == '\n') {
      ++FLine;
      FColumn = 1;
    } else {
      ++FColumn;
    }
    ++FOffset;
  }
  void SkipSpace();
  void SkipDigits();
  TPlace Here() const { return {FLine, FColumn, FOffset}; }
  // Past `count` bytes of one line (no line end among them).
  void SkipOnLine(std::size_t count) {
    FOffset += count;
    FColumn += static_cast<int>(count);
  }

  void Identifier(TPlace start, TToken& token);
  Platform::TStatus Number(TPlace start, TToken& token);
  Platform::TResult<TToken> String(TPlace start);
  Platform::TResult<TToken> Binary(TPlace start);

  std::string_view FText;
  std::string_view FFileName;
  std::size_t FOffset = 0;
  int FLine = 1;
  int FColumn = 1;
};

}  // namespace Vcl::FormText::Detail
