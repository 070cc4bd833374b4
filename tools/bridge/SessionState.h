// SessionState.h - what an edge node keeps across its runs.
// The bdSeq that its next MQTT CONNECT carries, one small file per group and node.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/Result.h"

namespace Tool::Bridge {

// $XDG_STATE_HOME/dravik/bridge/GROUP.NODE.bdseq, with ~/.local/state for an unset or relative
// XDG_STATE_HOME (%LOCALAPPDATA%\dravik\bridge on Windows). Characters of the ids other than
// letters, digits, '-' and '_' are written %XX, so that no two nodes share a file. Empty when
// there is no home folder.
std::string BdSeqStatePath(const std::string& group, const std::string& node);

// Where those files are, for the help.
#if defined(_WIN32)
inline constexpr const char* BdSeqStateFolderText = "%LOCALAPPDATA%\\dravik\\bridge\\";
#else
inline constexpr const char* BdSeqStateFolderText =
    "$XDG_STATE_HOME/dravik/bridge/ (~/.local/state/dravik/bridge/ by default)";
#endif

// The next bdSeq kept in the file (0 to 255); 0 when there is no file. A file that is not
// "next bdSeq N" with N from 0 to 255 is refused, naming it.
Platform::TResult<std::uint64_t> ReadNextBdSeq(const std::string& path);

// Replaces the file at once (its folder made when missing).
Platform::TStatus WriteNextBdSeq(const std::string& path, std::uint64_t next);

}  // namespace Tool::Bridge
