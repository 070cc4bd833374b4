// RegEdit4Parser.cpp - reading REGEDIT4 text into a document of entries that keep their exact lines.
#include <string>

#include "RegEdit4Lexer.h"
#include "platform/RegEdit4.h"

namespace Platform::RegEdit4 {

std::string TError::Describe() const {
  std::string text = File;
  if (Line > 0) {
    if (!text.empty()) text += ':';
    text += std::to_string(Line);
    if (Column > 0) text += ':' + std::to_string(Column);
  }
  if (!text.empty()) text += ": ";
  return text + What;
}

namespace {

using Detail::IsSpace;
using Detail::TCursor;
using Detail::TPhysicalLine;

// Thrown inside the parser only, caught by Parse: the first error ends the reading.
struct TParseError {
  int Line;
  int Column;
  std::string What;
};

[[noreturn]] void Fail(const TCursor& cursor, std::string what) {
  throw TParseError{cursor.LineNumber(), cursor.Column(), std::move(what)};
}

// A tab is shown as "byte 0x09", so control bytes and bytes above ASCII do not get into a message
// raw. The unsigned cast keeps the index into Digits from going negative.
std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char Digits[] = "0123456789abcdef";
  return std::string("byte 0x") + Digits[byte >> 4] + Digits[byte & 15];
}

// A quoted name or string, the cursor on its opening quote. Escapes: \\ \" \n \r \0.
std::string ReadQuoted(TCursor& cursor, const char* what) {
  const int openColumn = cursor.Column();
  cursor.Next();
  std::string text;
  while (true) {
    if (cursor.AtLineEnd())
      throw TParseError{cursor.LineNumber(), openColumn, std::string("unterminated ") + what + " (no closing '\"')"};
    const char c = cursor.Next();
    if (c == '"') return text;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (cursor.AtLineEnd()) Fail(cursor, std::string("unterminated ") + what + " (a backslash ends the line)");
    const char escaped = cursor.Peek();
    switch (escaped) {
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case '0': text += '\0'; break;
      default: Fail(cursor, "unknown escape \\" + std::string(1, escaped) + " in " + what);
    }
    cursor.Next();
  }
}

void ExpectLineEnd(TCursor& cursor) {
  cursor.SkipSpaces();
  if (!cursor.AtLineEnd()) Fail(cursor, "unexpected " + Shown(cursor.Peek()) + " after the value");
}

// Hex bytes "0f,27,..." after "hex:" or "hex(N):", continued on the next line where a line ends
// in a backslash. A trailing comma is allowed, as the registry editor accepts it.
void ReadHexBytes(TCursor& cursor, std::vector<std::uint8_t>& data) {
  bool needComma = false;
  while (true) {
    cursor.SkipSpaces();
    if (cursor.AtLineEnd()) return;
    if (cursor.AtContinuation()) {
      if (!cursor.ContinueOnNextLine()) Fail(cursor, "the value continues past the end of the file");
      continue;
    }
    const char c = cursor.Peek();
    if (needComma) {
      if (c != ',') Fail(cursor, "expected ',' between bytes, found " + Shown(c));
      cursor.Next();
      needComma = false;
      continue;
    }
    if (!Detail::IsHexDigit(c)) Fail(cursor, "expected a hex byte, found " + Shown(c));
    int value = Detail::HexValue(cursor.Next());
    if (!cursor.AtLineEnd() && Detail::IsHexDigit(cursor.Peek())) value = value * 16 + Detail::HexValue(cursor.Next());
    data.push_back(static_cast<std::uint8_t>(value));
    needComma = true;
  }
}

// 1 to 8 hex digits, the number they make.
std::uint32_t ReadHexNumber(TCursor& cursor, const char* what) {
  std::uint32_t value = 0;
  int digits = 0;
  while (!cursor.AtLineEnd() && Detail::IsHexDigit(cursor.Peek())) {
    if (digits == 8) Fail(cursor, std::string(what) + " has more than 8 hex digits");
    value = value * 16 + static_cast<std::uint32_t>(Detail::HexValue(cursor.Next()));
    ++digits;
  }
  if (digits == 0)
    Fail(cursor, std::string("expected the hex digits of ") + what +
                     (cursor.AtLineEnd() ? std::string(", found the line's end") : ", found " + Shown(cursor.Peek())));
  return value;
}

// The data after '=': "string", dword:, hex:, hex(N): or - (removal).
void ReadData(TCursor& cursor, TEntry& entry) {
  if (cursor.AtLineEnd()) Fail(cursor, "expected the value's data after '='");
  if (cursor.Peek() == '"') {
    const std::string text = ReadQuoted(cursor, "string");
    entry.Type = TypeString;
    entry.Data.assign(text.begin(), text.end());
    entry.Data.push_back(0);
    ExpectLineEnd(cursor);
  } else if (cursor.Peek() == '-') {
    cursor.Next();
    entry.Removes = true;
    ExpectLineEnd(cursor);
  } else if (cursor.Take("dword:")) {
    const std::uint32_t value = ReadHexNumber(cursor, "a dword");
    entry.Type = TypeDword;
    for (int i = 0; i < 4; ++i) entry.Data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    ExpectLineEnd(cursor);
  } else if (cursor.Take("hex:")) {
    entry.Type = TypeBinary;
    ReadHexBytes(cursor, entry.Data);
  } else if (cursor.Take("hex(")) {
    entry.Type = ReadHexNumber(cursor, "a value type");
    if (!cursor.Take("):")) Fail(cursor, "expected \"):\" after the value type");
    ReadHexBytes(cursor, entry.Data);
  } else {
    Fail(cursor, "unknown kind of data; expected \"text\", dword:, hex:, hex(N): or -");
  }
}

class TParser {
public:
  explicit TParser(std::string_view text) : FLines(Detail::SplitLines(text)) {}

  TDocument Run() {
    TDocument document;
    ReadHeader(document);
    bool inKey = false;
    std::size_t index = 1;
    while (index < FLines.size()) {
      TCursor cursor(FLines, index);
      cursor.SkipSpaces();
      TEntry entry;
      entry.Line = FLines[index].Number;
      if (cursor.AtLineEnd()) {
        entry.Kind = TEntryKind::Blank;
      } else if (cursor.Peek() == ';') {
        entry.Kind = TEntryKind::Comment;
      } else if (cursor.Peek() == '[') {
        ReadKey(cursor, entry);
        inKey = true;
      } else if (cursor.Peek() == '"' || cursor.Peek() == '@') {
        if (!inKey) Fail(cursor, "a value before the first key line");
        ReadValue(cursor, entry);
      } else {
        Fail(cursor, "expected a key line \"[...]\", a value, a comment ';' or a blank line, found " +
                         Shown(cursor.Peek()));
      }
      const std::size_t last = cursor.LineIndex();
      for (std::size_t i = index; i <= last; ++i) {
        entry.Text += FLines[i].Content;
        entry.Text += FLines[i].Ending;
      }
      document.Entries.push_back(std::move(entry));
      index = last + 1;
    }
    return document;
  }

private:
  void ReadHeader(TDocument& document) {
    if (FLines.empty()) throw TParseError{1, 1, "the file is empty; a REGEDIT4 file starts with the line REGEDIT4"};
    TCursor cursor(FLines, 0);
    if (!cursor.Take("REGEDIT4")) throw TParseError{1, 1, "the first line is not REGEDIT4"};
    // "REGEDIT4" must be the whole word: the editor's version 5 header, for one, is not ours.
    if (!cursor.RestIsSpaces()) Fail(cursor, "the first line is not REGEDIT4");
    const TPhysicalLine& line = FLines[0];
    document.LineEnding = line.Ending.empty() ? std::string("\r\n") : std::string(line.Ending);
    TEntry header;
    header.Kind = TEntryKind::Header;
    header.Line = 1;
    header.Text = std::string(line.Content) + std::string(line.Ending);
    document.Entries.push_back(std::move(header));
  }

  // "[path]" or "[-path]"; the path runs to the last ']' of the line.
  static void ReadKey(TCursor& cursor, TEntry& entry) {
    entry.Kind = TEntryKind::Key;
    cursor.Next();
    const int pathColumn = cursor.Column();
    std::string inside;
    while (!cursor.AtLineEnd()) inside += cursor.Next();
    while (!inside.empty() && IsSpace(inside.back())) inside.pop_back();
    if (inside.empty() || inside.back() != ']')
      throw TParseError{cursor.LineNumber(), cursor.Column(), "a key line must end with ']'"};
    inside.pop_back();
    if (!inside.empty() && inside.front() == '-') {
      entry.Removes = true;
      inside.erase(0, 1);
    }
    if (inside.empty()) throw TParseError{cursor.LineNumber(), pathColumn, "empty key path"};
    entry.KeyPath = std::move(inside);
  }

  static void ReadValue(TCursor& cursor, TEntry& entry) {
    entry.Kind = TEntryKind::Value;
    if (cursor.Peek() == '@') {
      cursor.Next();
    } else {
      entry.Name = ReadQuoted(cursor, "value name");
    }
    // Errors from here on name the value, so that a person finds it at once.
    try {
      cursor.SkipSpaces();
      if (cursor.AtLineEnd() || cursor.Peek() != '=') Fail(cursor, "expected '=' after the value name");
      cursor.Next();
      cursor.SkipSpaces();
      ReadData(cursor, entry);
    } catch (TParseError& error) {
      error.What = (entry.Name.empty() ? std::string("default value @") : "value \"" + entry.Name + "\"") + ": " +
                   error.What;
      throw;
    }
  }

  std::vector<TPhysicalLine> FLines;
};

}  // namespace

TParseResult Parse(std::string_view text) {
  TParseResult result;
  try {
    result.Document = TParser(text).Run();
  } catch (const TParseError& error) {
    result.Error.Line = error.Line;
    result.Error.Column = error.Column;
    result.Error.What = error.What;
  }
  return result;
}

}  // namespace Platform::RegEdit4
