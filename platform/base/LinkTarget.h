// LinkTarget.h - which file a store replaces when a symbolic link stands in its place.
// And which links it may follow.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/Result.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

// A store that replaces a file (a temporary file renamed over it) resolves a symbolic link in
// the file's place itself, so that the link stays a link and the file it names is replaced.
// The kernel's protection of sticky folders (fs.protected_symlinks) cannot act on a link that
// is read in user space, so the same rule is kept here: a link is followed only when its owner
// is this process's user, or when its folder is neither sticky nor writable by anyone but its
// owner (so that no other user can have planted it). A link that names no file yet leads to
// where that file is to be made: the store creates it there when its folder exists.
namespace Platform {

struct TLinkTarget {
  std::string File;     // `path`, or the file its links lead to (which may not exist yet)
  bool Linked = false;  // a link stood in `path`'s place
};

inline std::string FolderOfPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

#ifndef _WIN32
// Whether the link at `link` may be followed (see above); the error says why not.
inline TStatus MayFollowLink(const std::string& link) {
  struct stat linkInfo{};
  if (lstat(link.c_str(), &linkInfo) != 0)
    return TError::FromErrno(TErrorKind::Io, "cannot examine the symbolic link", errno).At(link);
  if (linkInfo.st_uid == geteuid()) return {};
  const std::string folder = FolderOfPath(link);
  struct stat folderInfo{};
  if (stat(folder.c_str(), &folderInfo) != 0)
    return TError::FromErrno(TErrorKind::Io, "cannot examine the folder " + folder, errno).At(link);
  const bool sticky = (folderInfo.st_mode & S_ISVTX) != 0;
  const bool othersWrite = (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!sticky && !othersWrite) return {};
  return TError(TErrorKind::Refused,
                "a symbolic link of another user (uid " + std::to_string(linkInfo.st_uid) + ") in the folder " +
                    folder + (sticky ? ", which is sticky" : ", which others can write") +
                    ": not followed, and nothing written through it")
      .At(link);
}
#else
// Links on Windows are made only with a privilege that a planted one would need already.
inline TStatus MayFollowLink(const std::string&) { return {}; }
#endif

// Follows the links in `path`'s place, through further links (at most 40), each by the rule
// above. Errors: a link that may not be followed (Refused), one that cannot be read (Io), too
// many in a row (Limit).
inline TResult<TLinkTarget> FollowLinks(const std::string& path) {
  namespace fs = std::filesystem;
  TLinkTarget target;
  target.File = path;
  for (int links = 0;; ++links) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(target.File, error))) break;
    if (links == 40) return TError(TErrorKind::Limit, "too many symbolic links in a row").At(path);
    KM_TRY(MayFollowLink(target.File));
    const fs::path named = fs::read_symlink(target.File, error);
    if (error) return TError(TErrorKind::Io, "cannot read the symbolic link: " + error.message()).At(target.File);
    target.File = named.is_absolute() ? named.string() : (fs::path(target.File).parent_path() / named).string();
    target.Linked = true;
  }
  return target;
}

}  // namespace Platform
