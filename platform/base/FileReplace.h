// FileReplace.h - replacing a file's whole content at once.
// A new file beside it, flushed, renamed over it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/Result.h"

namespace Platform {

// Replaces the file at `path` with `bytes`, so that a crash or a failure at any moment leaves
// either the old file or the new one, each whole:
// - the data go to a temporary file of a name of its own in the same folder, made with
//   exclusive creation and never through a symbolic link;
// - every write, the flush to disk and the close are checked; a failure removes the temporary
//   file and leaves the old one untouched;
// - the temporary file takes the old file's permission bits (a new file: 0666 less the umask),
//   is renamed over the old one, and the folder is flushed after.
// A symbolic link at `path` stays a link: the file it names is the one replaced, or made when
// it does not exist yet but its folder does (a link into a missing folder is refused). A link
// is followed only where no other user can have planted it (LinkTarget.h): one of another user
// in a sticky folder, or in one that others can write, is refused. `path` that names something
// other than a regular file is refused. When the folder cannot be flushed after the rename, the
// new content is in place but the error says that a crash may still undo it.
TStatus ReplaceFileContents(const std::string& path, std::string_view bytes);

// The same for content made piece by piece, so that it is never held whole: `produce` hands
// each piece to the function it is given, in order. An error of `produce` or of a write is the
// result, and leaves the old file untouched.
using TAppendBytes = std::function<TStatus(std::string_view)>;
TStatus ReplaceFileWith(const std::string& path, const std::function<TStatus(const TAppendBytes&)>& produce);

namespace Detail {
// For tests only (POSIX): calls of a replacement put in place of the system's, to make them
// fail as a full or remote disk may; null leaves the system's. Close: of the temporary file;
// FlushFile: its fsync; FlushFolder: the folder's fsync after the rename.
using TReplaceCall = int (*)(int fd);
struct TReplaceHooks {
  TReplaceCall Close = nullptr;
  TReplaceCall FlushFile = nullptr;
  TReplaceCall FlushFolder = nullptr;
};
void SetReplaceHooks(const TReplaceHooks& hooks);
}  // namespace Detail

}  // namespace Platform
