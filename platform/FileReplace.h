// FileReplace.h - replacing a file's whole content at once: a new file beside it, flushed, renamed over it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace Platform {

// Replaces the file at `path` with `bytes`, so that a crash or a failure at any moment leaves
// either the old file or the new one, each whole:
// - the data go to a temporary file of a name of its own in the same folder, made with
//   exclusive creation and never through a symbolic link;
// - every write, the flush to disk and the close are checked; a failure removes the temporary
//   file and leaves the old one untouched;
// - the temporary file takes the old file's permission bits (a new file: 0666 less the umask),
//   is renamed over the old one, and the folder is flushed after.
// A symbolic link at `path` stays a link: the file it names is the one replaced. `path` that
// names something other than a regular file is refused.
TStatus ReplaceFileContents(const std::string& path, std::string_view bytes);

// The same for content made piece by piece, so that it is never held whole: `produce` hands
// each piece to the function it is given, in order. An error of `produce` or of a write is the
// result, and leaves the old file untouched.
using TAppendBytes = std::function<TStatus(std::string_view)>;
TStatus ReplaceFileWith(const std::string& path, const std::function<TStatus(const TAppendBytes&)>& produce);

namespace Detail {
// For tests only: the close of the temporary file, to make it fail as a full remote disk may.
using TCloseHook = int (*)(int fd);
void SetReplaceCloseHook(TCloseHook hook);
}  // namespace Detail

}  // namespace Platform
