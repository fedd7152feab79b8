#pragma once
// The whitelist file as the main window reads and writes it: byte for byte (a line that is not UTF-8 is written
// back as it was), and saved by merging the window's own changes into the file as it is at that moment, so
// that entries another program added while the window was open stay. No widgets. Thread-safe: no state of its
// own.

#include <optional>
#include <string>
#include <vector>

namespace mainwindow {

// The whitelist file's lines; a file that does not exist yet (nothing makes it before the first entry) is an
// empty list. Throws when the file has no name (the engine is not bound) or exists but cannot be read.
std::vector<std::string> ReadWhiteListLines();

// The lines that a save writes: `current` (the file as it is now) without one occurrence of each line for each
// time fewer that `edited` holds it than `base` (the lines that the window read), followed by each line for
// each time more that `edited` holds it, in their order in `edited`. Lines compare byte for byte.
std::vector<std::string> MergeWhiteListLines(const std::vector<std::string>& current,
                                             const std::vector<std::string>& base,
                                             const std::vector<std::string>& edited);

// Writes the window's changes from `base` to `edited` into the whitelist file as it is now (MergeWhiteListLines),
// through a temporary file renamed over it, and returns the lines written. Writes nothing and returns nothing
// when `edited` holds the same lines as `base` or the engine is not bound. Throws when the file cannot be read or
// written; it is then as it was.
std::optional<std::vector<std::string>> SaveWhiteListChanges(const std::vector<std::string>& base,
                                                             const std::vector<std::string>& edited);

}  // namespace mainwindow
