// FormFiles.cpp - a form read from a file within the size limit.
// And written by replacing the file at once.
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "platform/base/FileReplace.h"
#include "vcl/form/FormStreams.h"

namespace Vcl {

namespace {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TResult;
using Platform::TStatus;

// Checks the size twice: before reading, so that an oversized file is refused before memory is
// taken for it, and after, because the file can change in between.
TResult<std::string> ReadText(const std::string& path, std::size_t maxBytes) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return TError(TErrorKind::NotFound, "cannot read the form: " + error.message()).At(path);
  if (!std::filesystem::is_regular_file(status))
    return TError(TErrorKind::Invalid, "the form is not a regular file").At(path);
  // A size that cannot be had is no failure by itself: the buffer then takes maxBytes + 1 bytes
  // and the count read decides.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  const std::string tooLarge = "the form is larger than " + std::to_string(maxBytes) + " bytes";
  if (!error && size > maxBytes) return TError(TErrorKind::Limit, tooLarge).At(path);
  std::ifstream file(path, std::ios::binary);
  if (!file) return TError(TErrorKind::Io, "cannot open the form").At(path);
  // One byte more than the file's size tells a file that grew past the limit meanwhile.
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(error ? maxBytes : size) + 1);
  } catch (const std::bad_alloc&) {
    return TError(TErrorKind::Resource, "not enough memory to read the form").At(path);
  }
  // The buffer is longer than the file, so a normal read stops at the end and sets the fail bit.
  // That is why only bad() counts as an error and gcount() gives the real length.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return TError(TErrorKind::Io, "cannot read the form").At(path);
  const auto read = static_cast<std::size_t>(file.gcount());
  if (read > maxBytes) return TError(TErrorKind::Limit, tooLarge).At(path);
  // For a file of 10 bytes the buffer has 11: 10 read is the whole file, 11 means it grew. A file
  // that shrank passes with what was read.
  if (read == text.size()) return TError(TErrorKind::Io, "the form grew while it was read").At(path);
  text.resize(read);
  return text;
}

}  // namespace

TResult<std::string> ReadFormFileText(const std::string& path, const FormText::TLimits& limits) {
  return ReadText(path, limits.MaxBytes);
}

TStatus ReadFormFile(TComponent& root, const std::string& path, const FormText::TLimits& limits) {
  const std::string text = KM_TRY(ReadText(path, limits.MaxBytes));
  return ReadFormText(root, text, path, limits);
}

TStatus WriteFormFile(TComponent& root, const std::string& path, FormText::TFormat format) {
  // The whole form is turned into bytes before the file is touched, so a form that cannot be
  // written leaves the old file as it was.
  const std::string bytes = KM_TRY(WriteForm(root, format));
  return Platform::ReplaceFileContents(path, bytes);
}

}  // namespace Vcl
