// RegEdit4Writer.cpp - the text of a document.
// And the lines the writer makes for new keys and values.
#include <string>

#include "RegEdit4Lexer.h"
#include "platform/registry/RegEdit4.h"

namespace Platform::RegEdit4 {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, std::uint8_t byte) {
  out += HexDigits[byte >> 4];
  out += HexDigits[byte & 15];
}

// A quoted name: backslash and quote escaped, and the control characters that would end the
// line or the string.
void AppendQuotedName(std::string& out, std::string_view name) {
  out += '"';
  for (const char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
}

// A string value reads back exactly from "text" when it has one terminating zero byte and no
// byte that would end the line; anything else goes as hex(1):.
bool IsPlainString(std::span<const std::uint8_t> data) {
  if (data.empty() || data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
  return true;
}

// Hex bytes the way the registry editor lays them out: no line longer than 80 characters,
// a continued line ending in ",\" and the next one indented by two spaces.
void AppendHexData(std::string& out, std::size_t column, std::span<const std::uint8_t> data,
                   std::string_view lineEnding) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const bool last = i + 1 == data.size();
    const std::size_t width = last ? 2 : 3;
    if (i > 0 && column + width > 78) {
      out += '\\';
      out += lineEnding;
      out += "  ";
      column = 2;
    }
    AppendHexByte(out, data[i]);
    if (!last) out += ',';
    column += width;
  }
}

}  // namespace

std::string Write(const TDocument& document) {
  std::string text;
  for (const TEntry& entry : document.Entries) text += entry.Text;
  return text;
}

TDocument NewDocument(std::string_view lineEnding) {
  TDocument document;
  document.LineEnding = std::string(lineEnding);
  TEntry header;
  header.Kind = TEntryKind::Header;
  header.Line = 1;
  header.Text = "REGEDIT4" + document.LineEnding;
  document.Entries.push_back(std::move(header));
  return document;
}

std::string FormatKey(std::string_view keyPath, std::string_view lineEnding) {
  std::string out = "[";
  out += keyPath;
  out += ']';
  out += lineEnding;
  return out;
}

std::string FormatValue(std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data,
                        std::string_view lineEnding, TVersion version) {
  std::string out;
  if (name.empty())
    out += '@';
  else
    AppendQuotedName(out, name);
  out += '=';
  if (type == TypeString && IsPlainString(data)) {
    out += '"';
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  } else if (type == TypeDword && data.size() == 4) {
    out += "dword:";
    for (int i = 3; i >= 0; --i) AppendHexByte(out, data[static_cast<std::size_t>(i)]);
  } else {
    if (type == TypeBinary) {
      out += "hex:";
    } else {
      std::string digits;
      for (std::uint32_t rest = type; rest != 0 || digits.empty(); rest >>= 4) digits.insert(digits.begin(), HexDigits[rest & 15]);
      out += "hex(" + digits + "):";
    }
    // Version 5 holds a string's data as UTF-16LE (bytes that are no UTF-8 as they are).
    std::vector<std::uint8_t> wide;
    if (version == TVersion::Version5 && Detail::IsTextType(type) &&
        Detail::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), wide))
      data = wide;
    AppendHexData(out, out.size(), data, lineEnding);
  }
  out += lineEnding;
  return out;
}

}  // namespace Platform::RegEdit4
