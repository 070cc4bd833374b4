// RegEdit4Lexer.cpp - splitting REGEDIT4 text into lines, and the cursor over a logical line.
#include "RegEdit4Lexer.h"

namespace Platform::RegEdit4::Detail {

std::vector<TPhysicalLine> SplitLines(std::string_view text) {
  std::vector<TPhysicalLine> lines;
  std::size_t start = 0;
  int number = 1;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back({text.substr(start), {}, number});
      break;
    }
    // A carriage return belongs to the ending only right before the line feed.
    const std::size_t contentEnd = newline > start && text[newline - 1] == '\r' ? newline - 1 : newline;
    // For "a\r\n" contentEnd is 1 and newline is 2, so the ending takes 2 + 1 - 1 = 2 characters.
    lines.push_back({text.substr(start, contentEnd - start), text.substr(contentEnd, newline + 1 - contentEnd), number});
    start = newline + 1;
    ++number;
  }
  return lines;
}

// The parser tests IsHexDigit before it calls this, as a -1 would go into its sums unnoticed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (Lower(left[i]) != Lower(right[i])) return false;
  return true;
}

bool TCursor::RestIsSpaces() const {
  for (std::size_t i = FOffset; i < Content().size(); ++i)
    if (!IsSpace(Content()[i])) return false;
  return true;
}

bool TCursor::AtContinuation() const {
  if (AtLineEnd() || Peek() != '\\') return false;
  for (std::size_t i = FOffset + 1; i < Content().size(); ++i)
    if (!IsSpace(Content()[i])) return false;
  return true;
}

bool TCursor::ContinueOnNextLine() {
  // On the last physical line the cursor does not move, so the caller's error points at the
  // backslash.
  if (FLine + 1 >= FLines.size()) return false;
  ++FLine;
  FOffset = 0;
  SkipSpaces();
  return true;
}

// A failed match leaves the cursor where it was, so a caller can try one word after another.
bool TCursor::Take(std::string_view word) {
  const std::string_view rest = Content().substr(FOffset);
  if (rest.size() < word.size() || !EqualsIgnoringCase(rest.substr(0, word.size()), word)) return false;
  FOffset += word.size();
  return true;
}

}  // namespace Platform::RegEdit4::Detail
