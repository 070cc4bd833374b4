// ScenarioFileWin32.cpp - a scenario file's text read with the kernel32 file calls.
#include <windows.h>

#include "Scenario.h"
#include "ScenarioFile.h"
#include "platform/base/Win32Error.h"

namespace Sim {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

namespace {

// Closes the handle on every way out of the reader. Copying is deleted because two owners would
// close the same handle twice. The empty value is INVALID_HANDLE_VALUE, which is what CreateFileA
// returns on failure, not null.
class THandleCloser {
public:
  explicit THandleCloser(HANDLE handle) : FHandle(handle) {}
  ~THandleCloser() {
    if (FHandle != INVALID_HANDLE_VALUE) ::CloseHandle(FHandle);
  }
  THandleCloser(const THandleCloser&) = delete;
  THandleCloser& operator=(const THandleCloser&) = delete;
  HANDLE Get() const { return FHandle; }

private:
  HANDLE FHandle;
};

}  // namespace

TStatus ReadScenarioText(const std::string& path, std::string& text) {
  // A pipe or a device opens without waiting here; only a disk file is read.
  THandleCloser file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    // Fetched before anything else, since a later system call may overwrite the thread's last
    // error.
    const DWORD code = ::GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return Platform::Win32::FromCode(missing ? TErrorKind::NotFound : TErrorKind::Io, "cannot open the scenario file",
                                     code)
        .At(path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The order matters: the attributes are looked at only once the second call has filled `info`.
  // All three failures share one message.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return TError(TErrorKind::Invalid, "not a regular file").At(path);
  const std::string tooLarge = "the scenario file is larger than 1 MB";
  // The size comes in two 32-bit halves. With the low half alone, a file of 4 GB and 10 bytes
  // would pass as 10 bytes.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > MaxScenarioSize) return TError(TErrorKind::Limit, tooLarge).At(path);
  text.clear();
  char buffer[65536];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file.Get(), buffer, sizeof buffer, &count, nullptr))
      return Platform::Win32::FromLastError(TErrorKind::Io, "cannot read the scenario file").At(path);
    // A successful read of no bytes marks the end of the file; the size found earlier does not
    // steer the loop.
    if (count == 0) break;
    text.append(buffer, count);
    if (text.size() > MaxScenarioSize) return TError(TErrorKind::Limit, tooLarge).At(path);  // it grew meanwhile
  }
  return {};
}

}  // namespace Sim
