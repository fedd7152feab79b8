#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole content of `path`; nothing when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content`: written to a temporary file beside it, synced, given `mode`, then renamed
// over the old file, so that a reader (or a crash) sees the old content or the new one, never a part. False
// when anything fails; the old file is then untouched.
bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace platform
