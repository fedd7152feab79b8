/*
 * Saves the whitelist as a three-way merge. Changes compares the lines the window read with its
 * edited lines: Removed counts how many more times base holds each line, and Added lists edited's
 * extra lines in order. Apply drops that many occurrences from the file as it is now, then appends
 * Added. SaveWhiteListChanges computes the changes before reading, so an unchanged list never
 * touches the file.
 */
#include "mainwindow/WhiteListFile.h"

#include <filesystem>
#include <map>

#include "shared/EngineBinding.h"

namespace mainwindow {

namespace {

// The window's changes: the lines it added, in its order, and how many times it removed each line.
struct TWhiteListChanges {
    std::vector<std::string> Added;
    std::map<std::string, int> Removed;
    bool Empty() const { return Added.empty() && Removed.empty(); }
};

// Example: base {a,a,b} and edited {a,c} give Removed a:2 and b:1 after the first loop; edited's a
// brings a down to 1, and c is unmatched, so the result is Removed {a:1, b:1} and Added {c}.
TWhiteListChanges Changes(const std::vector<std::string>& base, const std::vector<std::string>& edited) {
    TWhiteListChanges changes;
    for (const std::string& line : base) ++changes.Removed[line];
    for (const std::string& line : edited) {
        auto kept = changes.Removed.find(line);
        if (kept == changes.Removed.end()) {
            changes.Added.push_back(line);
        } else if (--kept->second == 0) {
            changes.Removed.erase(kept);
        }
    }
    return changes;
}

// Takes the changes by value because it counts them down. A removed line missing from current is
// simply skipped. With the example's changes, current {b,a,d} becomes {d,c}.
std::vector<std::string> Apply(const std::vector<std::string>& current, TWhiteListChanges changes) {
    std::vector<std::string> lines;
    for (const std::string& line : current) {
        auto removed = changes.Removed.find(line);
        if (removed != changes.Removed.end() && removed->second > 0) {
            --removed->second;
            continue;
        }
        lines.push_back(line);
    }
    lines.insert(lines.end(), changes.Added.begin(), changes.Added.end());
    return lines;
}

}  // namespace

std::vector<std::string> ReadWhiteListLines() {
    std::vector<std::string> lines;
    std::string name = shared::WhiteListFileName();
    std::error_code error;
    // Only a file known to be missing gives an empty list. An empty name, or an error from exists,
    // falls through to LoadWhiteListFile, which reports it.
    if (!name.empty() && !std::filesystem::exists(name, error) && !error) return lines;
    shared::LoadWhiteListFile(lines);
    return lines;
}

std::vector<std::string> MergeWhiteListLines(const std::vector<std::string>& current,
                                             const std::vector<std::string>& base,
                                             const std::vector<std::string>& edited) {
    return Apply(current, Changes(base, edited));
}

std::optional<std::vector<std::string>> SaveWhiteListChanges(const std::vector<std::string>& base,
                                                             const std::vector<std::string>& edited) {
    if (!shared::EngineBinding.EngineLoaded) return std::nullopt;
    TWhiteListChanges changes = Changes(base, edited);
    if (changes.Empty()) return std::nullopt;
    // Read as late as possible: what another program wrote until now is kept.
    std::vector<std::string> lines = Apply(ReadWhiteListLines(), std::move(changes));
    shared::SaveWhiteListFile(lines);
    return lines;
}

}  // namespace mainwindow
