// RegistryPosix.cpp - the registry operations of the POSIX stand-in, on a REGEDIT4 file replaced atomically.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/RegEdit4.h"
#include "platform/RegistryFile.h"
#include "platform/RegistryOps.h"

// How a key works here:
//
// - OpenKey reads and parses the file. A key that is missing is created at once (under the
//   lock, as below), so that OpenKey fails honestly when it cannot be.
// - Reads see the file as it was at opening, with the key's own changes on top.
// - Changes are kept in order and made at CloseKey: under an exclusive lock on "FILE.lock",
//   the file is read again, the changes are made to what it holds now, and the result goes to
//   a temporary file in the same folder, which is flushed to disk and renamed over the file;
//   the folder is then flushed too. A crash or kill at any moment leaves the old file or the
//   new one, each whole; two writers follow each other and neither loses the other's values.
// - A file that cannot be parsed, or is not a regular file, is never written.
namespace Platform {

namespace {

namespace RegEdit4 = Platform::RegEdit4;

constexpr std::size_t MaxFileSize = 16u << 20;
constexpr auto LockPatience = std::chrono::seconds(10);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string ErrnoText() { return std::strerror(errno); }

struct TLocation {
  std::string File;
  std::string Directory;
  std::string Base;  // the file's name within Directory
  std::string Lock;
};

// The file in use. A symbolic link is followed, so that the file it names is replaced and the
// link stays a link.
bool Locate(TLocation& where) {
  std::string path = Posix::RegistryFilePath();
  if (path.empty()) return false;
  struct stat info{};
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
      path = real;
      std::free(real);
    }
  }
  const std::size_t slash = path.find_last_of('/');
  where.File = path;
  where.Directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  where.Base = slash == std::string::npos ? path : path.substr(slash + 1);
  where.Lock = path + ".lock";
  return !where.Base.empty();
}

// The file's text and permission bits, as well as its parsed content.
struct TRawRead {
  Posix::TRegistryFileRead Read;
  std::string Text;
  mode_t Mode = 0;
};

TRawRead ReadRaw(const std::string& path) {
  TRawRead raw;
  auto fail = [&](std::string what) {
    raw.Read.Error.File = path;
    raw.Read.Error.What = std::move(what);
    return std::move(raw);
  };
  // Non-blocking, so that a FIFO in the file's place does not hang the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      raw.Read.Missing = true;
      return raw;
    }
    return fail("cannot open the registry file: " + ErrnoText());
  }
  struct stat info{};
  if (fstat(fd, &info) != 0) {
    const std::string why = ErrnoText();
    close(fd);
    return fail("cannot examine the registry file: " + why);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return fail("the registry file is not a regular file");
  }
  if (static_cast<std::uintmax_t>(info.st_size) > MaxFileSize) {
    close(fd);
    return fail("the registry file is larger than 16 MiB");
  }
  raw.Mode = info.st_mode & 07777;
  char buffer[65536];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const std::string why = ErrnoText();
      close(fd);
      return fail("cannot read the registry file: " + why);
    }
    if (count == 0) break;
    raw.Text.append(buffer, static_cast<std::size_t>(count));
    if (raw.Text.size() > MaxFileSize) {
      close(fd);
      return fail("the registry file is larger than 16 MiB");
    }
  }
  close(fd);
  RegEdit4::TParseResult parsed = RegEdit4::Parse(raw.Text);
  if (!parsed.Document) {
    raw.Read.Error = std::move(parsed.Error);
    raw.Read.Error.File = path;
    return raw;
  }
  raw.Read.Document = std::move(parsed.Document);
  return raw;
}

// Creates the folder and its missing parents, each with mode 0700.
bool EnsureDirectory(const std::string& directory) {
  struct stat info{};
  if (stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? directory : directory.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An exclusive lock on the lock file while it lives; it waits for another holder up to
// LockPatience. The lock file stays: removing it would let two writers lock two files.
class TFileLock {
public:
  bool Acquire(const std::string& path) {
    do FFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (FFd < 0 && errno == EINTR);
    if (FFd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + LockPatience;
    auto pause = std::chrono::microseconds(500);
    while (flock(FFd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return true;
  }
  ~TFileLock() {
    if (FFd >= 0) close(FFd);
  }

private:
  int FFd = -1;
};

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Temporary files are ".BASE.PID.COUNT.tmp"; only the lock's holder writes one, so any other
// found while holding it was left by a writer that died.
std::string TemporaryName(const std::string& base) {
  static std::atomic<std::uint64_t> counter{0};
  return "." + base + "." + std::to_string(static_cast<long>(getpid())) + "." + std::to_string(++counter) + ".tmp";
}

bool IsTemporaryName(const std::string& name, const std::string& base) {
  const std::string prefix = "." + base + ".";
  const std::string suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == middle.size()) return false;
  for (std::size_t i = 0; i < middle.size(); ++i)
    if (i != dot && (middle[i] < '0' || middle[i] > '9')) return false;
  return true;
}

void RemoveStaleTemporaries(const TLocation& where) {
  DIR* directory = opendir(where.Directory.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* item = readdir(directory))
    if (IsTemporaryName(item->d_name, where.Base)) stale.push_back(item->d_name);
  closedir(directory);
  for (const std::string& name : stale) unlink((where.Directory + "/" + name).c_str());
}

bool SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
  close(fd);
  return synced;
}

// Replaces the file with `text`: temporary file, flush, rename, flush of the folder.
// `mode` is the old file's permission bits, or 0 for a new file (0666 less the umask).
bool ReplaceFile(const TLocation& where, const std::string& text, mode_t mode) {
  RemoveStaleTemporaries(where);
  const std::string temporary = where.Directory + "/" + TemporaryName(where.Base);
  int fd;
  do fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool written = (mode == 0 || fchmod(fd, mode) == 0) && WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), where.File.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return SyncDirectory(where.Directory);
}

// Under the lock: the file as it is now, changed by `change`, written back when that changed
// it. The result in *result when asked for. False, and the file untouched, when the file
// cannot be read or parsed, or cannot be written.
bool Commit(const TLocation& where, const std::function<void(RegEdit4::TDocument&)>& change,
            RegEdit4::TDocument* result = nullptr) {
  if (!EnsureDirectory(where.Directory)) return false;
  TFileLock lock;
  if (!lock.Acquire(where.Lock)) return false;
  TRawRead raw = ReadRaw(where.File);
  if (!raw.Read.Missing && !raw.Read.Document) return false;
  RegEdit4::TDocument document = raw.Read.Missing ? RegEdit4::NewDocument("\r\n") : std::move(*raw.Read.Document);
  change(document);
  const std::string text = RegEdit4::Write(document);
  const bool unchanged = raw.Read.Missing ? document.Entries.size() <= 1 : text == raw.Text;
  if (!unchanged && !ReplaceFile(where, text, raw.Mode)) return false;
  if (result != nullptr) *result = std::move(document);
  return true;
}

struct TChange {
  bool Delete = false;
  std::string Name;
  std::uint32_t Type = 0;
  std::vector<std::uint8_t> Data;
};

struct TSession {
  TLocation Where;
  std::string Key;            // "HKEY_LOCAL_MACHINE\SOFTWARE\..."
  RegEdit4::TDocument View;   // the file at opening, with this key's changes made
  std::vector<TChange> Changes;
};

// The name the registry editor gives a root key, or null for another number.
const char* RootKeyName(TRootKey root) {
  switch (root) {
    case TRootKey::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case TRootKey::CurrentUser: return "HKEY_CURRENT_USER";
    case TRootKey::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case TRootKey::Users: return "HKEY_USERS";
    case TRootKey::CurrentConfig: return "HKEY_CURRENT_CONFIG";
  }
  return nullptr;
}

TSession* SessionOf(TKeyHandle key) { return reinterpret_cast<TSession*>(key); }

bool SectionName(TRootKey root, const char* path, std::string& section) {
  const char* rootName = RootKeyName(root);
  if (rootName == nullptr || path == nullptr) return false;
  section = rootName;
  if (*path != '\0') section += std::string("\\") + path;
  return true;
}

bool PosixOpenKey(TRootKey root, const char* path, bool canCreate, TKeyHandle* key) try {
  auto session = std::make_unique<TSession>();
  if (key == nullptr || !SectionName(root, path, session->Key) || !Locate(session->Where)) return false;
  TRawRead raw = ReadRaw(session->Where.File);
  if (!raw.Read.Missing && !raw.Read.Document) return false;
  const bool isRoot = *path == '\0';
  if (raw.Read.Document && (isRoot || RegEdit4::KeyExists(*raw.Read.Document, session->Key))) {
    session->View = std::move(*raw.Read.Document);
  } else if (isRoot) {
    session->View = RegEdit4::NewDocument("\r\n");
  } else {
    if (!canCreate || !RegEdit4::IsWritableKeyPath(session->Key)) return false;
    const std::string& section = session->Key;
    if (!Commit(session->Where, [&](RegEdit4::TDocument& document) { RegEdit4::CreateKey(document, section); },
                &session->View))
      return false;
  }
  *key = reinterpret_cast<TKeyHandle>(session.release());
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool PosixQueryValue(TKeyHandle key, const char* name, std::uint32_t* type, void* data, std::uint32_t capacity,
                     std::uint32_t* size) {
  TSession* session = SessionOf(key);
  if (session == nullptr || name == nullptr) return false;
  const RegEdit4::TEntry* value = RegEdit4::FindValue(session->View, session->Key, name);
  if (value == nullptr) return false;
  const auto length = static_cast<std::uint32_t>(value->Data.size());
  if (type != nullptr) *type = value->Type;
  if (size != nullptr) *size = length;
  if (data != nullptr && capacity >= length && length > 0) std::memcpy(data, value->Data.data(), length);
  return true;
}

bool PosixSetValue(TKeyHandle key, const char* name, std::uint32_t type, const void* data, std::uint32_t size) try {
  TSession* session = SessionOf(key);
  if (session == nullptr || name == nullptr || (data == nullptr && size > 0)) return false;
  TChange change;
  change.Name = name;
  change.Type = type;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (size > 0) change.Data.assign(bytes, bytes + size);
  if (!RegEdit4::SetValue(session->View, session->Key, change.Name, type, change.Data)) return false;
  session->Changes.push_back(std::move(change));
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool PosixDeleteValue(TKeyHandle key, const char* name) try {
  TSession* session = SessionOf(key);
  if (session == nullptr || name == nullptr) return false;
  const bool present = RegEdit4::DeleteValue(session->View, session->Key, name);
  TChange change;
  change.Delete = true;
  change.Name = name;
  session->Changes.push_back(std::move(change));
  return present;
} catch (const std::bad_alloc&) {
  return false;
}

bool PosixDeleteKey(TRootKey root, const char* path) try {
  std::string section;
  TLocation where;
  if (path == nullptr || *path == '\0' || !SectionName(root, path, section) || !Locate(where)) return false;
  bool deleted = false;
  return Commit(where, [&](RegEdit4::TDocument& document) { deleted = RegEdit4::DeleteKey(document, section); }) &&
         deleted;
} catch (const std::bad_alloc&) {
  return false;
}

bool PosixCloseKey(TKeyHandle key) {
  std::unique_ptr<TSession> session(SessionOf(key));
  if (!session) return false;
  if (session->Changes.empty()) return true;
  try {
    return Commit(session->Where, [&](RegEdit4::TDocument& document) {
      for (const TChange& change : session->Changes) {
        if (change.Delete)
          RegEdit4::DeleteValue(document, session->Key, change.Name);
        else
          RegEdit4::SetValue(document, session->Key, change.Name, change.Type, change.Data);
      }
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

constexpr TRegistryOps PosixOps{PosixOpenKey, PosixQueryValue, PosixSetValue, PosixDeleteValue, PosixDeleteKey,
                                PosixCloseKey};

}  // namespace

const TRegistryOps& SystemRegistryOps() { return PosixOps; }

namespace Posix {

std::string RegistryFilePath() {
  if (std::string path = Environment("DRAVIK_REGISTRY"); !path.empty()) return path;
  // A relative XDG_CONFIG_HOME is invalid and to be ignored.
  if (std::string config = Environment("XDG_CONFIG_HOME"); !config.empty() && config.front() == '/')
    return config + "/dravik/registry.reg";
  std::string home = Environment("HOME");
  if (home.empty()) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.config/dravik/registry.reg";
}

TRegistryFileRead ReadRegistryFile(const std::string& path) { return ReadRaw(path).Read; }

std::optional<RegEdit4::TError> RegistryFileError() {
  const std::string path = RegistryFilePath();
  if (path.empty()) {
    RegEdit4::TError error;
    error.What = "no registry file: DRAVIK_REGISTRY, XDG_CONFIG_HOME and the home directory are all unknown";
    return error;
  }
  TRegistryFileRead read = ReadRegistryFile(path);
  if (read.Missing || read.Document) return std::nullopt;
  return read.Error;
}

}  // namespace Posix

}  // namespace Platform
