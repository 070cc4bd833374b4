// RegistryPosix.cpp - the registry operations of the POSIX stand-in.
// On a REGEDIT4 file replaced atomically.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/LinkTarget.h"
#include "platform/registry/RegEdit4.h"
#include "platform/registry/RegistryFilePosix.h"
#include "platform/registry/RegistryOps.h"
#include "platform/base/UniqueFd.h"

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

using Posix::TUniqueFd;

struct TLocation {
  std::string File;
  std::string Directory;
  std::string Base;  // the file's name within Directory
  std::string Lock;
  bool Linked = false;  // File is what a symbolic link in the registry file's place names
};

// The file in use. A symbolic link is followed, through further links, to the file it names, so
// that this file is read and replaced and the link stays a link; a link that names no file yet
// leads to where the file is to be made. A link that another user may have planted is not
// followed (LinkTarget.h): the key cannot be opened.
TResult<TLocation> Locate() {
  const std::string path = Posix::RegistryFilePath();
  if (path.empty())
    return TError(TErrorKind::NotFound,
                  "no registry file: DRAVIK_REGISTRY, XDG_CONFIG_HOME and the home directory are all unknown");
  const TLinkTarget followed = KM_TRY(FollowLinks(path));
  TLocation where;
  const std::size_t slash = followed.File.find_last_of('/');
  where.File = followed.File;
  where.Directory = FolderOfPath(followed.File);
  where.Base = slash == std::string::npos ? followed.File : followed.File.substr(slash + 1);
  where.Lock = followed.File + ".lock";
  where.Linked = followed.Linked;
  if (where.Base.empty()) return TError(TErrorKind::Invalid, "the registry file " + followed.File + " names a folder");
  return where;
}

// The file's text and permission bits, as well as its parsed content; Missing when there is no
// file (yet).
struct TRawRead {
  bool Missing = false;
  std::string Text;
  mode_t Mode = 0;
  RegEdit4::TDocument Document;
};

TResult<TRawRead> ReadRaw(const std::string& path) {
  TRawRead raw;
  const auto fail = [&path](TErrorKind kind, std::string what) { return TError(kind, std::move(what)).At(path); };
  // Non-blocking, so that a FIFO in the file's place does not hang the open.
  TUniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) {
      raw.Missing = true;
      return raw;
    }
    return fail(TErrorKind::Io, "cannot open the registry file: " + ErrnoText());
  }
  struct stat info{};
  if (fstat(file.Get(), &info) != 0) return fail(TErrorKind::Io, "cannot examine the registry file: " + ErrnoText());
  if (!S_ISREG(info.st_mode)) return fail(TErrorKind::Invalid, "the registry file is not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > MaxFileSize)
    return fail(TErrorKind::Limit, "the registry file is larger than 16 MiB");
  raw.Mode = info.st_mode & 07777;
  char buffer[65536];
  while (true) {
    const ssize_t count = read(file.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(TErrorKind::Io, "cannot read the registry file: " + ErrnoText());
    if (count == 0) break;
    raw.Text.append(buffer, static_cast<std::size_t>(count));
    if (raw.Text.size() > MaxFileSize) return fail(TErrorKind::Limit, "the registry file is larger than 16 MiB");
  }
  TResult<RegEdit4::TDocument> parsed = RegEdit4::ParseFile(raw.Text);
  if (!parsed) {
    TError error = std::move(parsed).Error();
    error.File = path;
    return error;
  }
  raw.Document = std::move(parsed).Value();
  return raw;
}

// Creates the folder and its missing parents, each with mode 0700.
TStatus EnsureDirectory(const std::string& directory) {
  const auto notAFolder = [&directory] { return TError(TErrorKind::Invalid, directory + " is not a folder"); };
  struct stat info{};
  if (stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? TStatus() : TStatus(notAFolder());
  for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? directory : directory.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return TError::FromErrno(TErrorKind::Io, "cannot create the folder " + prefix, errno);
    if (slash == std::string::npos) break;
  }
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return notAFolder();
  return {};
}

// The folder that the file goes into: made when it is missing, except for a file that a
// symbolic link names. A link's target that cannot be made where it points is a save refused,
// never a regular file in the link's place.
TStatus PrepareDirectory(const TLocation& where) {
  if (!where.Linked) return EnsureDirectory(where.Directory);
  struct stat info{};
  if (stat(where.Directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return TError(TErrorKind::NotFound, "the registry file is a symbolic link to " + where.File +
                                            ", whose folder does not exist; the link is left as it is");
  return {};
}

// An exclusive lock on the lock file while it lives; it waits for another holder up to
// LockPatience. The lock file stays: removing it would let two writers lock two files.
class TFileLock {
public:
  TStatus Acquire(const std::string& path) {
    if (HeldHere != nullptr && HeldHere->FPath == path) return {};  // a TRegistryFileLock of this thread holds it
    do FFile.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    while (!FFile && errno == EINTR);
    if (!FFile) return TError::FromErrno(TErrorKind::Io, "cannot open the lock file " + path, errno);
    const auto deadline = std::chrono::steady_clock::now() + LockPatience;
    auto pause = std::chrono::microseconds(500);
    while (flock(FFile.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return TError::FromErrno(TErrorKind::Io, "cannot lock " + path, errno);
      if (std::chrono::steady_clock::now() >= deadline)
        return TError(TErrorKind::Busy, path + " stays locked by another program");
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    FPath = path;
    return {};
  }

  // The lock that a TRegistryFileLock of this thread holds, if any: this thread's commits
  // take it no second time (a second open file would wait for the first).
  static thread_local TFileLock* HeldHere;
  // The first failure of a commit or a key's opening while that lock is held.
  std::optional<TError> Failure;

private:
  TUniqueFd FFile;
  std::string FPath;
};

thread_local TFileLock* TFileLock::HeldHere = nullptr;

// Keeps the failure for the holder of a TRegistryFileLock of this thread, when there is one.
template <typename T>
const TResult<T>& Noted(const TResult<T>& result) {
  if (!result && TFileLock::HeldHere != nullptr && !TFileLock::HeldHere->Failure)
    TFileLock::HeldHere->Failure = result.Error();
  return result;
}

TStatus WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return TError::FromErrno(TErrorKind::Io, "cannot write " + path, count < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(count);
  }
  return {};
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

TStatus SyncDirectory(const std::string& directory) {
  const TUniqueFd folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return TError::FromErrno(TErrorKind::Io, "cannot open the folder " + directory, errno);
  // Some file systems cannot sync folders.
  if (fsync(folder.Get()) != 0 && errno != EINVAL)
    return TError::FromErrno(TErrorKind::Io, "cannot flush the folder " + directory, errno);
  return {};
}

// Replaces the file with `text`: temporary file, flush, rename, flush of the folder.
// `mode` is the old file's permission bits, or 0 for a new file (0666 less the umask).
TStatus ReplaceFile(const TLocation& where, const std::string& text, mode_t mode) {
  RemoveStaleTemporaries(where);
  const std::string temporary = where.Directory + "/" + TemporaryName(where.Base);
  TUniqueFd file;
  do file.Reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  while (!file && errno == EINTR);
  if (!file) return TError::FromErrno(TErrorKind::Io, "cannot create " + temporary, errno);
  TStatus written = mode == 0 || fchmod(file.Get(), mode) == 0
                        ? WriteAll(file.Get(), text, temporary)
                        : TStatus(TError::FromErrno(TErrorKind::Io, "cannot set the mode of " + temporary, errno));
  if (written && fsync(file.Get()) != 0) written = TError::FromErrno(TErrorKind::Io, "cannot flush " + temporary, errno);
  const int closed = close(file.Release());  // by hand once, since its result tells whether the data went
  if (written && closed != 0) written = TError::FromErrno(TErrorKind::Io, "cannot write " + temporary, errno);
  if (written && rename(temporary.c_str(), where.File.c_str()) != 0)
    written = TError::FromErrno(TErrorKind::Io, "cannot replace " + where.File, errno);
  if (!written) {
    unlink(temporary.c_str());
    return written;
  }
  return SyncDirectory(where.Directory);
}

// Under the lock: the file as it is now, changed by `change`, written back when that changed
// it. The result in *result when asked for. An error, and the file untouched, when the file
// cannot be read or parsed, or cannot be written.
TStatus Commit(const TLocation& where, const std::function<void(RegEdit4::TDocument&)>& change,
               RegEdit4::TDocument* result = nullptr) {
  KM_TRY(PrepareDirectory(where));
  TFileLock lock;
  KM_TRY(lock.Acquire(where.Lock));
  TRawRead raw = KM_TRY(ReadRaw(where.File));
  RegEdit4::TDocument document = raw.Missing ? RegEdit4::NewDocument("\r\n") : std::move(raw.Document);
  change(document);
  const std::string text = KM_TRY(RegEdit4::WriteFile(document));
  const bool unchanged = raw.Missing ? document.Entries.size() <= 1 : text == raw.Text;
  if (!unchanged) KM_TRY(ReplaceFile(where, text, raw.Mode));
  if (result != nullptr) *result = std::move(document);
  return {};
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

// A session on the key: the file as it is at opening, with the key made in it first when it is
// missing and may be made.
TResult<std::unique_ptr<TSession>> OpenSession(TRootKey root, const char* path, bool canCreate) {
  auto session = std::make_unique<TSession>();
  if (!SectionName(root, path, session->Key)) return TError(TErrorKind::Invalid, "no such root key");
  session->Where = KM_TRY(Locate());
  TRawRead raw = KM_TRY(ReadRaw(session->Where.File));
  const bool isRoot = *path == '\0';
  if (!raw.Missing && (isRoot || RegEdit4::KeyExists(raw.Document, session->Key))) {
    session->View = std::move(raw.Document);
  } else if (isRoot) {
    session->View = RegEdit4::NewDocument("\r\n");
  } else {
    if (!canCreate) return TError(TErrorKind::NotFound, "there is no key " + session->Key);
    if (!RegEdit4::IsWritableKeyPath(session->Key))
      return TError(TErrorKind::Invalid, "a key line cannot carry the path " + session->Key);
    const std::string& section = session->Key;
    KM_TRY(Commit(session->Where, [&](RegEdit4::TDocument& document) { RegEdit4::CreateKey(document, section); },
                  &session->View));
  }
  return session;
}

bool PosixOpenKey(TRootKey root, const char* path, bool canCreate, TKeyHandle* key) try {
  if (key == nullptr || path == nullptr) return false;
  TResult<std::unique_ptr<TSession>> session = OpenSession(root, path, canCreate);
  if (!Noted(session)) return false;
  *key = reinterpret_cast<TKeyHandle>(session.Value().release());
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
  if (path == nullptr || *path == '\0' || !SectionName(root, path, section)) return false;
  const TResult<TLocation> where = Locate();
  if (!where) return false;
  bool deleted = false;
  const TStatus committed =
      Commit(where.Value(), [&](RegEdit4::TDocument& document) { deleted = RegEdit4::DeleteKey(document, section); });
  return committed && deleted;
} catch (const std::bad_alloc&) {
  return false;
}

bool PosixCloseKey(TKeyHandle key) {
  std::unique_ptr<TSession> session(SessionOf(key));
  if (!session) return false;
  if (session->Changes.empty()) return true;
  try {
    return Noted(Commit(session->Where, [&](RegEdit4::TDocument& document) {
             for (const TChange& change : session->Changes) {
               if (change.Delete)
                 RegEdit4::DeleteValue(document, session->Key, change.Name);
               else
                 RegEdit4::SetValue(document, session->Key, change.Name, change.Type, change.Data);
             }
           })).HasValue();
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

TResult<std::optional<RegEdit4::TDocument>> ReadRegistryFile(const std::string& path) {
  TRawRead raw = KM_TRY(ReadRaw(path));
  if (raw.Missing) return std::optional<RegEdit4::TDocument>();
  return std::optional<RegEdit4::TDocument>(std::move(raw.Document));
}

struct TRegistryFileLock::TImpl {
  TFileLock Lock;
  TFileLock* Outer = nullptr;
};

TResult<TRegistryFileLock> TRegistryFileLock::Acquire() {
  const TLocation where = KM_TRY(Locate());
  KM_TRY(PrepareDirectory(where));
  auto impl = std::make_unique<TImpl>();
  KM_TRY(impl->Lock.Acquire(where.Lock));
  impl->Outer = TFileLock::HeldHere;
  TFileLock::HeldHere = &impl->Lock;
  TRegistryFileLock held;
  held.FImpl = std::move(impl);
  return held;
}

TRegistryFileLock::TRegistryFileLock() = default;
TRegistryFileLock::TRegistryFileLock(TRegistryFileLock&&) noexcept = default;

TRegistryFileLock::~TRegistryFileLock() {
  if (FImpl && TFileLock::HeldHere == &FImpl->Lock) TFileLock::HeldHere = FImpl->Outer;
}

const std::optional<TError>& TRegistryFileLock::Failure() const { return FImpl->Lock.Failure; }

TStatus CheckRegistryFile() {
  const std::string path = RegistryFilePath();
  if (path.empty())
    return TError(TErrorKind::NotFound,
                  "no registry file: DRAVIK_REGISTRY, XDG_CONFIG_HOME and the home directory are all unknown");
  KM_TRY(ReadRaw(path));
  return {};
}

}  // namespace Posix

}  // namespace Platform
