// ScenarioFilePosix.cpp - a scenario file's text read with the POSIX file calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Scenario.h"
#include "ScenarioFile.h"
#include "platform/base/UniqueFd.h"

namespace Sim {

using Platform::TError;
using Platform::TErrorKind;
using Platform::TStatus;

namespace {

// Called only after S_ISREG has failed, so a regular file has no case here; a mode that matches
// none of the tests gets the last text.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

// `text` keeps its old contents until kind and size have passed; an error in the read loop leaves
// it partly filled.
TStatus ReadScenarioText(const std::string& path, std::string& text) {
  // Without waiting: a FIFO in the file's place would otherwise hold the open until a writer came.
  Platform::Posix::TUniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file)
    return TError::FromErrno(errno == ENOENT ? TErrorKind::NotFound : TErrorKind::Io, "cannot open the scenario file",
                             errno)
        .At(path);
  struct stat info{};
  // Examines the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced in between.
  if (fstat(file.Get(), &info) != 0)
    return TError::FromErrno(TErrorKind::Io, "cannot examine the scenario file", errno).At(path);
  if (!S_ISREG(info.st_mode))
    return TError(TErrorKind::Invalid, std::string("not a regular file (") + FileKind(info.st_mode) + ")").At(path);
  const std::string tooLarge = "the scenario file is larger than 1 MB";
  // Exactly 1,000,000 bytes still pass.
  if (static_cast<std::uintmax_t>(info.st_size) > MaxScenarioSize) return TError(TErrorKind::Limit, tooLarge).At(path);
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(file.Get(), buffer, sizeof buffer);
    // A signal that arrives before any data is no failure; the read is simply repeated.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return TError::FromErrno(TErrorKind::Io, "cannot read the scenario file", errno).At(path);
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after each append, so `text` never passes the limit by more than one buffer of 65536
    // bytes.
    if (text.size() > MaxScenarioSize) return TError(TErrorKind::Limit, tooLarge).At(path);  // it grew meanwhile
  }
  return {};
}

}  // namespace Sim
