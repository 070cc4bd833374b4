// FileReplace.cpp - a file's content replaced at once through a temporary file of its own.
// POSIX calls, or Win32 ones.
#include "platform/base/FileReplace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/base/LinkTarget.h"

namespace Platform {

namespace {

std::atomic<Detail::TReplaceCall> CloseHook{nullptr};
std::atomic<Detail::TReplaceCall> FlushFileHook{nullptr};
std::atomic<Detail::TReplaceCall> FlushFolderHook{nullptr};

// ".BASE.RANDOM.tmp": hidden beside the file, a name nobody can guess ahead.
std::string TemporaryName(const std::string& base) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%04llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(++counter & 0xFFFF));
  return "." + base + "." + text + ".tmp";
}

struct TTarget {
  std::string File;  // what is replaced: `path`, or the file a link at `path` names
  std::string Directory;
  std::string Base;
};

TResult<TTarget> Target(const std::string& path) {
  namespace fs = std::filesystem;
  const TLinkTarget followed = KM_TRY(FollowLinks(path));
  std::error_code error;
  const fs::path file(followed.File);
  const fs::file_status status = fs::status(file, error);
  if (!error && fs::exists(status) && !fs::is_regular_file(status))
    return TError(TErrorKind::Invalid, "not a regular file, so not replaced").At(path);
  TTarget target;
  target.File = file.string();
  target.Base = file.filename().string();
  target.Directory = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  if (target.Base.empty() || target.Base == "." || target.Base == "..")
    return TError(TErrorKind::Invalid, "names a folder, not a file").At(path);
  // A link to a file not made yet: it is made where the link points, never in the link's place.
  if (followed.Linked && !fs::is_directory(target.Directory, error))
    return TError(TErrorKind::NotFound, "a symbolic link to " + target.File +
                                            ", whose folder does not exist; the link is left as it is")
        .At(path);
  return target;
}

}  // namespace

void Detail::SetReplaceHooks(const TReplaceHooks& hooks) {
  CloseHook = hooks.Close;
  FlushFileHook = hooks.FlushFile;
  FlushFolderHook = hooks.FlushFolder;
}

#ifndef _WIN32

namespace {

// The system's call, or the test's in its place.
int Call(const std::atomic<Detail::TReplaceCall>& hook, int (*call)(int), int fd) {
  const Detail::TReplaceCall replaced = hook;
  return replaced != nullptr ? replaced(fd) : call(fd);
}

TStatus SyncDirectory(const std::string& directory, const std::string& path) {
  const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return TError::FromErrno(TErrorKind::Io, "cannot open the folder " + directory, errno).At(path);
  // Some file systems cannot flush folders; the rename is done in any case.
  const int flushed = Call(FlushFolderHook, fsync, folder);
  const int error = errno;
  close(folder);
  if (flushed != 0 && error != EINVAL && error != ENOTSUP)
    return TError::FromErrno(TErrorKind::Io,
                             "the new file is in place, but a crash may still undo it: cannot flush the folder " + directory,
                             error)
        .At(path);
  return {};
}

}  // namespace

TStatus ReplaceFileWith(const std::string& path, const std::function<TStatus(const TAppendBytes&)>& produce) {
  const TTarget target = KM_TRY(Target(path));
  struct stat old{};
  const bool exists = stat(target.File.c_str(), &old) == 0;

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = target.Directory + "/" + TemporaryName(target.Base);
    do fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return TError::FromErrno(TErrorKind::Io, "cannot create a temporary file beside it", errno).At(path);

  const auto fail = [&](const std::string& what, int error) {
    unlink(temporary.c_str());
    return TError::FromErrno(TErrorKind::Io, what, error).At(path);
  };
  if (exists && fchmod(fd, old.st_mode & 07777) != 0) {
    const int error = errno;
    close(fd);
    return fail("cannot give the new file the old one's mode", error);
  }
  const TAppendBytes append = [&](std::string_view bytes) -> TStatus {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return TError::FromErrno(TErrorKind::Io, "cannot write the new file", count < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(count);
    }
    return {};
  };
  if (TStatus made = produce(append); !made) {
    close(fd);
    unlink(temporary.c_str());
    TError error = std::move(made).Error();
    if (error.File.empty()) return std::move(error).At(path);
    return error;
  }
  if (Call(FlushFileHook, fsync, fd) != 0) {
    const int error = errno;
    close(fd);
    return fail("cannot flush the new file to disk", error);
  }
  if (Call(CloseHook, close, fd) != 0) return fail("cannot close the new file", errno);
  if (rename(temporary.c_str(), target.File.c_str()) != 0) return fail("cannot rename the new file over the old", errno);
  return SyncDirectory(target.Directory, path);
}

#else

TStatus ReplaceFileWith(const std::string& path, const std::function<TStatus(const TAppendBytes&)>& produce) {
  const TTarget target = KM_TRY(Target(path));
  const DWORD oldAttributes = GetFileAttributesA(target.File.c_str());
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    temporary = target.Directory + "\\" + TemporaryName(target.Base);
    // CREATE_NEW: made here and now, never an existing file nor what a link names.
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  const auto failed = [&](const std::string& what) {
    const DWORD code = GetLastError();
    return TError(TErrorKind::Io, what + " (Windows error " + std::to_string(code) + ")").At(path);
  };
  if (file == INVALID_HANDLE_VALUE) return failed("cannot create a temporary file beside it");
  const auto fail = [&](const std::string& what) {
    TError error = failed(what);
    DeleteFileA(temporary.c_str());
    return error;
  };
  const TAppendBytes append = [&](std::string_view bytes) -> TStatus {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t chunk = bytes.size() - done < (1u << 30) ? bytes.size() - done : (1u << 30);
      DWORD written = 0;
      if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr) || written == 0)
        return failed("cannot write the new file");
      done += written;
    }
    return {};
  };
  if (TStatus made = produce(append); !made) {
    CloseHandle(file);
    DeleteFileA(temporary.c_str());
    TError error = std::move(made).Error();
    if (error.File.empty()) return std::move(error).At(path);
    return error;
  }
  if (!FlushFileBuffers(file)) {
    CloseHandle(file);
    return fail("cannot flush the new file to disk");
  }
  if (!CloseHandle(file)) return fail("cannot close the new file");
  if (oldAttributes != INVALID_FILE_ATTRIBUTES)
    SetFileAttributesA(temporary.c_str(), oldAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (!MoveFileExA(temporary.c_str(), target.File.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("cannot rename the new file over the old");
  return {};
}

#endif

TStatus ReplaceFileContents(const std::string& path, std::string_view bytes) {
  return ReplaceFileWith(path, [bytes](const TAppendBytes& append) { return append(bytes); });
}

}  // namespace Platform
