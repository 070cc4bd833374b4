// RegEditFiles.cpp - a registry file's bytes in the encodings the registry editor writes.
// These are 8-bit, UTF-8 and UTF-16LE with its mark, each read and written back in its own.
#include <string>

#include "RegEdit4Lexer.h"
#include "platform/registry/RegEdit4.h"

namespace Platform::RegEdit4 {

namespace {

// "a version 5 file in UTF-16LE", "a file in UTF-8 with a byte-order mark".
std::string Found(bool version5, TEncoding encoding) {
  const std::string file = version5 ? "a version 5 file" : "a file";
  switch (encoding) {
    case TEncoding::Bytes: return file;
    case TEncoding::Utf8WithMark: return file + " in UTF-8 with a byte-order mark";
    case TEncoding::Utf16Le: return file + " in UTF-16LE";
  }
  return file;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

TResult<TDocument> ParseFile(std::string_view bytes) {
  TEncoding encoding = TEncoding::Bytes;
  std::string decoded;
  std::string_view text = bytes;
  if (StartsWith(bytes, "\xFE\xFF"))
    return TError(TErrorKind::Format, "the file is in UTF-16 big-endian, which the registry editor does not write; "
                                      "save it as UTF-16LE or UTF-8");
  if (StartsWith(bytes, "\xFF\xFE")) {
    encoding = TEncoding::Utf16Le;
    std::size_t at = 0;
    if (!Detail::Utf16ToUtf8(bytes.substr(2), decoded, &at))
      return TError(TErrorKind::Format, "the file in UTF-16LE has a bad character at byte " + std::to_string(at + 2) +
                                            " (an unpaired surrogate, or an odd number of bytes)");
    text = decoded;
  } else if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    encoding = TEncoding::Utf8WithMark;
    text = bytes.substr(3);
  }
  TResult<TDocument> parsed = Parse(text);
  if (!parsed) {
    TError error = std::move(parsed).Error();
    // Named with what was found, when it is not plain REGEDIT4.
    const bool version5 = StartsWith(text, "Windows Registry Editor Version 5.00");
    if (version5 || encoding != TEncoding::Bytes)
      error.Message += " (" + Found(version5, encoding) + ")";
    return error;
  }
  parsed->Encoding = encoding;
  return parsed;
}

TResult<std::string> WriteFile(const TDocument& document) {
  const std::string text = Write(document);
  switch (document.Encoding) {
    case TEncoding::Bytes: return text;
    case TEncoding::Utf8WithMark: return "\xEF\xBB\xBF" + text;
    case TEncoding::Utf16Le: {
      std::vector<std::uint8_t> wide;
      std::size_t at = 0;
      if (!Detail::Utf8ToUtf16(text, wide, &at))
        return TError(TErrorKind::Invalid, "the registry file is in UTF-16LE, and a value holds bytes that are not "
                                           "UTF-8 text (at byte " + std::to_string(at) + " of its text)");
      std::string bytes = "\xFF\xFE";
      bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size());
      return bytes;
    }
  }
  return text;
}

}  // namespace Platform::RegEdit4
