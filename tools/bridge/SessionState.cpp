// SessionState.cpp - the next bdSeq of a group and node in a file of the user's, replaced at once.
#include "SessionState.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/base/FileReplace.h"

namespace Tool::Bridge {

using Platform::TError;
using Platform::TErrorKind;

namespace {

// Keeps one small number per group and node in a text file, so that a later run can go on from it.
// BdSeqStatePath builds the file's name from the environment and the escaped ids; ReadNextBdSeq
// and WriteNextBdSeq take that path and share no other state. The reader checks strictly what the
// writer produces, so a change to the text must be made in both.
constexpr std::uintmax_t StateFileLimit = 64;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Escaped(const std::string& id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char character : id) {
    const auto code = static_cast<unsigned char>(character);
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
        character == '-' || character == '_') {
      escaped += character;
    } else {
      escaped += '%';
      // The two hex digits of the byte, taken from the unsigned code so that a byte from 0x80 up
      // cannot give a negative index. '.' is 0x2E and becomes "%2E", so group "a.b" with node "c"
      // gives "a%2Eb.c" and group "a" with node "b.c" gives "a.b%2Ec".
      escaped += digits[code >> 4];
      escaped += digits[code & 0xF];
    }
  }
  return escaped;
}

}  // namespace

std::string BdSeqStatePath(const std::string& group, const std::string& node) {
  std::string folder;
#if defined(_WIN32)
  if (std::string local = Environment("LOCALAPPDATA"); !local.empty()) folder = local + "\\dravik\\bridge\\";
#else
  // A relative XDG_STATE_HOME is invalid and to be ignored.
  if (std::string state = Environment("XDG_STATE_HOME"); !state.empty() && state.front() == '/')
    folder = state + "/dravik/bridge/";
  else if (std::string home = Environment("HOME"); !home.empty())
    folder = home + "/.local/state/dravik/bridge/";
#endif
  if (folder.empty()) return {};
  return folder + Escaped(group) + "." + Escaped(node) + ".bdseq";
}

Platform::TResult<std::uint64_t> ReadNextBdSeq(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Tested before the error, because status may set the error code for a missing file too, and a
  // first run has none.
  if (status.type() == std::filesystem::file_type::not_found) return std::uint64_t{0};
  if (error) return TError(TErrorKind::Io, "the bdSeq file " + path + ": " + error.message());
  if (status.type() != std::filesystem::file_type::regular)
    return TError(TErrorKind::Invalid, "the bdSeq file " + path + ": not a regular file");
  if (std::filesystem::file_size(path, error) > StateFileLimit || error)
    return TError(TErrorKind::Format, "the bdSeq file " + path + ": larger than such a file is (remove it to start from 0)");
  std::ifstream file(path, std::ios::binary);
  if (!file) return TError::FromErrno(TErrorKind::Refused, "the bdSeq file " + path, errno);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  constexpr std::string_view prefix = "next bdSeq ";
  std::uint64_t next = 0;
  const char* begin = content.data() + prefix.size();
  const char* end = content.data() + content.size();
  // Drops one newline at most. "next bdSeq 17\n" has 14 characters, the prefix 11, so "17" is
  // left; a "\r\n" ending leaves the '\r' and is refused below.
  if (!content.empty() && content.back() == '\n') --end;
  bool good = content.rfind(prefix, 0) == 0 && begin < end;
  if (good) {
    // An unsigned from_chars takes no sign and no blank, and stop == end refuses anything after
    // the digits, such as "12x".
    const auto [stop, failure] = std::from_chars(begin, end, next);
    good = failure == std::errc() && stop == end && next <= 255;
  }
  if (!good)
    return TError(TErrorKind::Format, "the bdSeq file " + path +
                                          ": expected \"next bdSeq N\" with N from 0 to 255 (remove it to start from 0)");
  return next;
}

// The number is written unchecked, so the caller keeps it within 0 to 255: the reader would refuse
// 256.
Platform::TStatus WriteNextBdSeq(const std::string& path, std::uint64_t next) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return TError(TErrorKind::Io, "the folder of the bdSeq file " + path + ": " + error.message());
  return Platform::ReplaceFileContents(path, "next bdSeq " + std::to_string(next) + "\n");
}

}  // namespace Tool::Bridge
