// RegEdit4Parser.cpp - reading REGEDIT4 text into a document.
// The document's entries keep their exact lines.
#include <string>

#include "RegEdit4Lexer.h"
#include "platform/registry/RegEdit4.h"

namespace Platform::RegEdit4 {

namespace {

using Detail::IsSpace;
using Detail::TCursor;
using Detail::TPhysicalLine;

// The first error ends the reading: every step returns it, and KM_TRY hands it on to Parse.
TError ErrorAt(int line, int column, std::string message) {
  return TError(TErrorKind::Format, std::move(message)).At("", line, column);
}

TError ErrorAt(const TCursor& cursor, std::string message) {
  return ErrorAt(cursor.LineNumber(), cursor.Column(), std::move(message));
}

// Printable ASCII is shown in quotes, any other byte by number, so a tab reads "byte 0x09" and
// messages carry no raw control bytes.
std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char Digits[] = "0123456789abcdef";
  return std::string("byte 0x") + Digits[byte >> 4] + Digits[byte & 15];
}

// A quoted name or string, the cursor on its opening quote. Escapes: \\ \" \n \r \0.
TResult<std::string> ReadQuoted(TCursor& cursor, const char* what) {
  // Kept because an unterminated text is only noticed at the line's end, while the error should
  // point at the opening quote.
  const int openColumn = cursor.Column();
  cursor.Next();
  std::string text;
  while (true) {
    if (cursor.AtLineEnd())
      return ErrorAt(cursor.LineNumber(), openColumn, std::string("unterminated ") + what + " (no closing '\"')");
    const char c = cursor.Next();
    if (c == '"') return text;
    if (c != '\\') {
      text += c;
      continue;
    }
    // Quoted text cannot continue on the next line; only hex data can.
    if (cursor.AtLineEnd()) return ErrorAt(cursor, std::string("unterminated ") + what + " (a backslash ends the line)");
    // Peek, not Next, so that an unknown escape is reported at its own column.
    const char escaped = cursor.Peek();
    switch (escaped) {
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case '0': text += '\0'; break;
      default: return ErrorAt(cursor, "unknown escape \\" + std::string(1, escaped) + " in " + what);
    }
    cursor.Next();
  }
}

// Allows trailing spaces and nothing else: even a ';' comment after a string, dword or removal is
// an error.
TStatus ExpectLineEnd(TCursor& cursor) {
  cursor.SkipSpaces();
  if (!cursor.AtLineEnd()) return ErrorAt(cursor, "unexpected " + Shown(cursor.Peek()) + " after the value");
  return {};
}

// Hex bytes "0f,27,..." after "hex:" or "hex(N):", continued on the next line where a line ends
// in a backslash. A trailing comma is allowed, as the registry editor accepts it.
TStatus ReadHexBytes(TCursor& cursor, std::vector<std::uint8_t>& data) {
  // True after a byte, false after a comma. "0f,27," ends with it false, which is accepted, as is
  // no data at all; "0f,,27" fails at the second comma, where a byte is due.
  bool needComma = false;
  while (true) {
    cursor.SkipSpaces();
    if (cursor.AtLineEnd()) return {};
    // Tested before the byte and the comma, so a line may break after either. needComma survives
    // the break: if the line ended in a byte, the next one must open with a comma. A blank next
    // line ends the value and becomes part of its entry.
    if (cursor.AtContinuation()) {
      if (!cursor.ContinueOnNextLine()) return ErrorAt(cursor, "the value continues past the end of the file");
      continue;
    }
    const char c = cursor.Peek();
    if (needComma) {
      if (c != ',') return ErrorAt(cursor, "expected ',' between bytes, found " + Shown(c));
      cursor.Next();
      needComma = false;
      continue;
    }
    if (!Detail::IsHexDigit(c)) return ErrorAt(cursor, "expected a hex byte, found " + Shown(c));
    int value = Detail::HexValue(cursor.Next());
    // One digit is enough: "f" is 15, "27" is 2 * 16 + 7 = 39. In "123" the third digit stands
    // where a comma is due and is an error.
    if (!cursor.AtLineEnd() && Detail::IsHexDigit(cursor.Peek())) value = value * 16 + Detail::HexValue(cursor.Next());
    data.push_back(static_cast<std::uint8_t>(value));
    needComma = true;
  }
}

// 1 to 8 hex digits, the number they make.
TResult<std::uint32_t> ReadHexNumber(TCursor& cursor, const char* what) {
  std::uint32_t value = 0;
  int digits = 0;
  while (!cursor.AtLineEnd() && Detail::IsHexDigit(cursor.Peek())) {
    // Checked before the ninth digit is added, so the 32-bit value cannot overflow. Leading zeros
    // count as digits.
    if (digits == 8) return ErrorAt(cursor, std::string(what) + " has more than 8 hex digits");
    value = value * 16 + static_cast<std::uint32_t>(Detail::HexValue(cursor.Next()));
    ++digits;
  }
  if (digits == 0)
    return ErrorAt(cursor, std::string("expected the hex digits of ") + what +
                               (cursor.AtLineEnd() ? std::string(", found the line's end")
                                                   : ", found " + Shown(cursor.Peek())));
  return value;
}

// The data after '=': "string", dword:, hex:, hex(N): or - (removal).
TStatus ReadData(TCursor& cursor, TEntry& entry, TVersion version) {
  if (cursor.AtLineEnd()) return ErrorAt(cursor, "expected the value's data after '='");
  if (cursor.Peek() == '"') {
    const std::string text = KM_TRY(ReadQuoted(cursor, "string"));
    entry.Type = TypeString;
    entry.Data.assign(text.begin(), text.end());
    // "ab" becomes 61 62 00, and an empty string the single byte 00.
    entry.Data.push_back(0);
    return ExpectLineEnd(cursor);
  }
  if (cursor.Peek() == '-') {
    cursor.Next();
    // Type and Data keep their defaults for a removal.
    entry.Removes = true;
    return ExpectLineEnd(cursor);
  }
  if (cursor.Take("dword:")) {
    const std::uint32_t value = KM_TRY(ReadHexNumber(cursor, "a dword"));
    entry.Type = TypeDword;
    // Lowest byte first: dword:0000000a is stored as 0a 00 00 00.
    for (int i = 0; i < 4; ++i) entry.Data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return ExpectLineEnd(cursor);
  }
  if (cursor.Take("hex:")) {
    entry.Type = TypeBinary;
    return ReadHexBytes(cursor, entry.Data);
  }
  if (cursor.Take("hex(")) {
    // The type is a hex number too, so hex(b): is type 11. hex(3): gives the same type and data as
    // hex:.
    entry.Type = KM_TRY(ReadHexNumber(cursor, "a value type"));
    if (!cursor.Take("):")) return ErrorAt(cursor, "expected \"):\" after the value type");
    // All bytes are gathered before any conversion, since a two-byte unit may be split over
    // continued lines.
    KM_TRY(ReadHexBytes(cursor, entry.Data));
    // Version 5 holds a string's data as UTF-16LE; a document holds UTF-8, as its strings.
    if (version == TVersion::Version5 && Detail::IsTextType(entry.Type)) {
      std::string text;
      if (!Detail::Utf16ToUtf8(std::string_view(reinterpret_cast<const char*>(entry.Data.data()), entry.Data.size()),
                               text))
        return ErrorAt(cursor, "the data of hex(" + std::to_string(entry.Type) +
                                   ") is not UTF-16LE text, as a version 5 file holds it");
      // The bytes 61,00,00,00 become 61 00. The text is built apart because the conversion reads
      // from entry.Data itself.
      entry.Data.assign(text.begin(), text.end());
    }
    return {};
  }
  return ErrorAt(cursor, "unknown kind of data; expected \"text\", dword:, hex:, hex(N): or -");
}

// Builds the document in one pass over the split lines. ReadHeader comes first, because the
// version it finds decides how later hex data is decoded. FLines must not change after
// construction: its views point into the text given to the constructor, and each cursor refers to
// it.
class TParser {
public:
  explicit TParser(std::string_view text) : FLines(Detail::SplitLines(text)) {}

  // Each round reads one logical line, chosen by its first character after spaces, and then moves
  // past all the physical lines it used. The first error leaves at once and the partial document
  // is dropped.
  TResult<TDocument> Run() {
    TDocument document;
    KM_TRY(ReadHeader(document));
    // Never goes back to false. A "[-path]" line sets it too, so values beneath a removal parse,
    // and look-ups skip them.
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
        KM_TRY(ReadKey(cursor, entry));
        inKey = true;
      } else if (cursor.Peek() == '"' || cursor.Peek() == '@') {
        if (!inKey) return ErrorAt(cursor, "a value before the first key line");
        KM_TRY(ReadValue(cursor, entry, FVersion));
      } else {
        return ErrorAt(cursor, "expected a key line \"[...]\", a value, a comment ';' or a blank line, found " +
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
  TStatus ReadHeader(TDocument& document) {
    // Must come before the cursor, which would otherwise index a line that does not exist.
    if (FLines.empty()) return ErrorAt(1, 1, "the file is empty; a REGEDIT4 file starts with the line REGEDIT4");
    TCursor cursor(FLines, 0);
    // No spaces are skipped first, so the header must start in column 1; its case does not matter.
    if (cursor.Take("REGEDIT4")) {
      document.Version = TVersion::Regedit4;
    } else if (cursor.Take("Windows Registry Editor Version 5.00")) {
      document.Version = TVersion::Version5;
    } else {
      return ErrorAt(1, 1, "the first line is neither REGEDIT4 nor Windows Registry Editor Version 5.00, but \"" +
                               Shortened(FLines[0].Content) + "\"");
    }
    // The header must be the whole line: "REGEDIT45" is not ours.
    if (!cursor.RestIsSpaces())
      return ErrorAt(cursor, "the first line is neither REGEDIT4 nor Windows Registry Editor Version 5.00, but \"" +
                                 Shortened(FLines[0].Content) + "\"");
    FVersion = document.Version;
    const TPhysicalLine& line = FLines[0];
    // Only the first line decides this; other lines keep their own endings in Text. A header
    // without an ending falls back to "\r\n".
    document.LineEnding = line.Ending.empty() ? std::string("\r\n") : std::string(line.Ending);
    TEntry header;
    header.Kind = TEntryKind::Header;
    header.Line = 1;
    header.Text = std::string(line.Content) + std::string(line.Ending);
    document.Entries.push_back(std::move(header));
    return {};
  }

  // "[path]" or "[-path]"; the path runs to the last ']' of the line.
  static TStatus ReadKey(TCursor& cursor, TEntry& entry) {
    entry.Kind = TEntryKind::Key;
    cursor.Next();
    // Remembered for the empty path error, as the cursor has reached the line's end by then.
    const int pathColumn = cursor.Column();
    std::string inside;
    while (!cursor.AtLineEnd()) inside += cursor.Next();
    while (!inside.empty() && IsSpace(inside.back())) inside.pop_back();
    if (inside.empty() || inside.back() != ']') return ErrorAt(cursor, "a key line must end with ']'");
    // Only the final bracket goes: "[A]b]" names "A]b", while "[A] ;x" has already failed for not
    // ending in ']'. Spaces inside the brackets stay in the path.
    inside.pop_back();
    // One '-' is taken off, so "[--A]" removes the key "-A". "[-]" leaves nothing and fails below.
    if (!inside.empty() && inside.front() == '-') {
      entry.Removes = true;
      inside.erase(0, 1);
    }
    if (inside.empty()) return ErrorAt(cursor.LineNumber(), pathColumn, "empty key path");
    entry.KeyPath = std::move(inside);
    return {};
  }

  static TStatus ReadValue(TCursor& cursor, TEntry& entry, TVersion version) {
    entry.Kind = TEntryKind::Value;
    // '@' leaves Name empty, and so does "" as a quoted name: both mean the default value.
    if (cursor.Peek() == '@') {
      cursor.Next();
    } else {
      entry.Name = KM_TRY(ReadQuoted(cursor, "value name"));
    }
    // Errors from here on name the value, so that a person finds it at once.
    TStatus read = ReadAssignment(cursor, entry, version);
    if (!read) {
      TError error = std::move(read).Error();
      // Only the message changes; line and column stay. A dword that is too long reads: value
      // "Count": a dword has more than 8 hex digits.
      error.Message = (entry.Name.empty() ? std::string("default value @") : "value \"" + entry.Name + "\"") + ": " +
                      error.Message;
      return error;
    }
    return {};
  }

  static TStatus ReadAssignment(TCursor& cursor, TEntry& entry, TVersion version) {
    cursor.SkipSpaces();
    if (cursor.AtLineEnd() || cursor.Peek() != '=') return ErrorAt(cursor, "expected '=' after the value name");
    cursor.Next();
    cursor.SkipSpaces();
    return ReadData(cursor, entry, version);
  }

  // Keeps a long first line from flooding the message: 60 bytes are shown whole, 61 are cut to 60
  // and "...".
  static std::string Shortened(std::string_view text) {
    return text.size() <= 60 ? std::string(text) : std::string(text.substr(0, 60)) + "...";
  }

  std::vector<TPhysicalLine> FLines;
  TVersion FVersion = TVersion::Regedit4;
};

}  // namespace

// The entries own copies of their text, so the caller may drop the input afterwards. Encoding
// stays at its default, Bytes.
TResult<TDocument> Parse(std::string_view text) { return TParser(text).Run(); }

}  // namespace Platform::RegEdit4
