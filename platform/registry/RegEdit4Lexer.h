// RegEdit4Lexer.h - REGEDIT4 text as physical lines.
// And a cursor over the characters of one logical line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::RegEdit4::Detail {

// One line of the text: its characters, then "\r\n", "\n" or nothing (the last line).
struct TPhysicalLine {
  std::string_view Content;
  std::string_view Ending;
  int Number = 0;  // 1-based
};

std::vector<TPhysicalLine> SplitLines(std::string_view text);

inline bool IsSpace(char c) { return c == ' ' || c == '\t'; }
inline bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c);

// ASCII letters compare equal in either case; every other byte only to itself.
bool EqualsIgnoringCase(std::string_view left, std::string_view right);

// Walks the characters of a logical line. It stays on one physical line unless told to go on
// to the next (a continued hex value), and knows the line number and column of where it is.
class TCursor {
public:
  TCursor(const std::vector<TPhysicalLine>& lines, std::size_t line) : FLines(lines), FLine(line) {}

  bool AtLineEnd() const { return FOffset >= Content().size(); }
  char Peek() const { return Content()[FOffset]; }
  char Next() { return Content()[FOffset++]; }
  void SkipSpaces() {
    while (!AtLineEnd() && IsSpace(Peek())) ++FOffset;
  }
  // True when the rest of the line is only spaces.
  bool RestIsSpaces() const;
  // True at a backslash followed only by spaces up to the line's end.
  bool AtContinuation() const;
  // Goes to the first character after the spaces that open the next physical line; false when
  // there is no next line.
  bool ContinueOnNextLine();
  // Whether it starts here, ignoring case, and if so steps over it.
  bool Take(std::string_view word);

  std::size_t LineIndex() const { return FLine; }
  int LineNumber() const { return FLines[FLine].Number; }
  int Column() const { return static_cast<int>(FOffset) + 1; }

private:
  std::string_view Content() const { return FLines[FLine].Content; }

  const std::vector<TPhysicalLine>& FLines;
  std::size_t FLine;
  std::size_t FOffset = 0;
};

// The types whose data is text: hex(1), hex(2), hex(7).
inline bool IsTextType(std::uint32_t type) { return type == 1 || type == 2 || type == 7; }

// UTF-8 to UTF-16LE bytes, and back; false for input that is not valid (no surrogates in UTF-8,
// no unpaired one in UTF-16, an even number of bytes). The first bad byte's offset in *at.
bool Utf8ToUtf16(std::string_view utf8, std::vector<std::uint8_t>& utf16, std::size_t* at = nullptr);
bool Utf16ToUtf8(std::string_view utf16, std::string& utf8, std::size_t* at = nullptr);

}  // namespace Platform::RegEdit4::Detail
