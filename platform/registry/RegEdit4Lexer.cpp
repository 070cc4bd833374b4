// RegEdit4Lexer.cpp - splitting REGEDIT4 text into lines, and the cursor over a logical line.
#include "RegEdit4Lexer.h"

#include "platform/base/Utf8.h"

namespace Platform::RegEdit4::Detail {

// Cuts text into physical lines, moves a cursor along them, and converts between UTF-8 and
// UTF-16LE. The lines are views into the caller's text and TCursor holds a reference to their
// vector, so both must outlive the cursor. Content and Ending of the lines, joined in order, give
// back the text byte for byte, which lets the parser keep exact lines. A final line feed adds no
// empty line after it, and empty text gives no lines.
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
    // For "ab\r\n" newline is 3 and contentEnd 2: the content is "ab", the ending the two bytes
    // "\r\n".
    lines.push_back({text.substr(start, contentEnd - start), text.substr(contentEnd, newline + 1 - contentEnd), number});
    start = newline + 1;
    ++number;
  }
  return lines;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// ASCII only and free of the locale; the bytes of a multi-byte UTF-8 character are 0x80 or above
// and pass unchanged.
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
  // Nothing moves on failure, so the caller's error still points at the backslash.
  if (FLine + 1 >= FLines.size()) return false;
  ++FLine;
  FOffset = 0;
  SkipSpaces();
  return true;
}

bool TCursor::Take(std::string_view word) {
  const std::string_view rest = Content().substr(FOffset);
  // A mismatch leaves the cursor where it was, so callers can try one word after another.
  if (rest.size() < word.size() || !EqualsIgnoringCase(rest.substr(0, word.size()), word)) return false;
  FOffset += word.size();
  return true;
}

}  // namespace Platform::RegEdit4::Detail

namespace Platform::RegEdit4::Detail {

// On failure *at is the start of the bad sequence, not the byte inside it that broke it, and utf16
// keeps what was converted before it.
bool Utf8ToUtf16(std::string_view utf8, std::vector<std::uint8_t>& utf16, std::size_t* at) {
  utf16.clear();
  utf16.reserve(utf8.size() * 2);
  const auto put = [&utf16](std::uint32_t unit) {
    utf16.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    utf16.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    std::size_t more = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      more = 1;
      code = byte & 0x1Fu;
    } else if ((byte & 0xF0) == 0xE0) {
      more = 2;
      code = byte & 0x0Fu;
    } else if ((byte & 0xF8) == 0xF0) {
      more = 3;
      code = byte & 0x07u;
    } else {
      if (at != nullptr) *at = i;
      return false;
    }
    // i + more is the sequence's last byte; it must exist before the loop below reads it.
    if (i + more >= utf8.size() && more > 0) {
      if (at != nullptr) *at = i;
      return false;
    }
    for (std::size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) {
        if (at != nullptr) *at = i;
        return false;
      }
      code = (code << 6) | (next & 0x3Fu);
    }
    // The smallest code that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    const std::uint32_t least = more == 0 ? 0 : more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      if (at != nullptr) *at = i;
      return false;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits give D83D, the lower ten
      // DE00.
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(code);
    }
    i += more + 1;
  }
  return true;
}

bool Utf16ToUtf8(std::string_view utf16, std::string& utf8, std::size_t* at) {
  utf8.clear();
  utf8.reserve(utf16.size());
  if (utf16.size() % 2 != 0) {
    if (at != nullptr) *at = utf16.size() - 1;
    return false;
  }
  const auto unit = [&utf16](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(utf16[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(utf16[i + 1])) << 8);
  };
  for (std::size_t i = 0; i < utf16.size(); i += 2) {
    std::uint32_t code = unit(i);
    // i + 3 must be inside the text for a second unit to be read. A high surrogate without its
    // partner falls to the next branch and fails there.
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < utf16.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      if (at != nullptr) *at = i;
      return false;
    }
    AppendUtf8(utf8, code);
  }
  return true;
}

}  // namespace Platform::RegEdit4::Detail
