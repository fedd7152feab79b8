/*
 * Reads and writes the registry files. TRegFile::Parse turns REGEDIT4 text into sections of
 * values, and Serialise writes them back. TRegistry opens a key by loading its root's file and
 * copying the key's section into FSnapshot, which every read then uses. Each change goes through
 * UpdateFile, which takes the lock, re-reads the file, applies the change to the latest content
 * and writes the whole file back. After a change the snapshot is replaced by the section as
 * written.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace platform {

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kDwordPrefix = "dword:";
constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kClassesRoot = "HKEY_LOCAL_MACHINE\\Software\\Classes";

// Reads a quoted text starting at `pos` (which holds the opening quote); leaves `pos` after the closing quote.
std::optional<std::string> ReadQuoted(std::string_view line, std::size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        // A backslash as the last character has nothing to escape; it is kept, and the loop then
        // ends without a closing quote, giving nullopt.
        if (c == '\\' && pos + 1 < line.size()) {
            char next = line[++pos];
            switch (next) {
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                // Unknown escapes keep both characters, so a\tb in the file reads as the four
                // characters a, backslash, t, b.
                default:
                    out += '\\';
                    out += next;
                    break;
            }
            continue;
        }
        out += c;
    }
    return std::nullopt;  // unterminated
}

// The inverse of ReadQuoted for the four escapes it knows, so any text written here reads back
// unchanged; a backslash is doubled so that a following letter is not taken for an escape.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            // A raw line break would end the line inside the value and tear the file's structure.
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
                break;
        }
    }
    return out + "\"";
}

// A line is "@" or a quoted name, then "=", then a quoted string, a dword: value or any other
// non-empty text; anything else gives nullopt, and Parse skips the line.
std::optional<TRegValue> ParseValueLine(std::string_view line) {
    TRegValue value;
    std::size_t pos = 0;
    if (line.empty()) return std::nullopt;
    if (line[0] == '@') {
        pos = 1;
    } else {
        auto name = ReadQuoted(line, pos);
        if (!name) return std::nullopt;
        value.Name = std::move(*name);
    }
    if (pos >= line.size() || line[pos] != '=') return std::nullopt;
    ++pos;
    std::string_view rest = line.substr(pos);
    if (!rest.empty() && rest[0] == '"') {
        std::size_t at = 0;
        auto text = ReadQuoted(rest, at);
        // A string value must end at its closing quote: "a"="b" x is rejected rather than read as
        // "b".
        if (!text || at != rest.size()) return std::nullopt;
        value.Kind = TRegValue::TKind::String;
        value.Text = std::move(*text);
    } else if (StartsWithNoCase(rest, kDwordPrefix)) {
        std::string_view digits = rest.substr(kDwordPrefix.size());
        // At most 8 hex digits keeps the number within 32 bits, so the cast below drops nothing:
        // "dword:00000003" gives 3, and "dword:1ffffffff" is rejected.
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        char* end = nullptr;
        std::string copy(digits);
        unsigned long parsed = std::strtoul(copy.c_str(), &end, 16);
        // Any character that strtoul did not consume rejects the line.
        if (end != copy.c_str() + copy.size()) return std::nullopt;
        value.Kind = TRegValue::TKind::Dword;
        value.Dword = static_cast<uint32_t>(parsed);
    } else if (!rest.empty()) {
        // hex: and other types are kept verbatim, so that Serialise writes them back unchanged.
        value.Kind = TRegValue::TKind::Other;
        value.Text = std::string(rest);
    } else {
        return std::nullopt;
    }
    return value;
}

std::string RootPrefix(TRootKey root) {
    switch (root) {
        case TRootKey::CurrentUser:
            return std::string(kCurrentUser);
        case TRootKey::LocalMachine:
            return std::string(kLocalMachine);
        case TRootKey::ClassesRoot:
            return std::string(kClassesRoot);
    }
    return {};
}

TRegFile LoadFile(const std::string& path) { return TRegFile::Parse(ReadWholeFile(path).value_or("")); }

// "/etc/varnok/system.reg" gives "/etc/varnok/".
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Changes the file under its lock: re-read, let `change` edit it, write a temporary file, rename it over the
// old one. `change` answers false when there is nothing to write. False when the file cannot be written.
bool UpdateFile(const std::string& path, const std::function<bool(TRegFile&)>& change) {
    if (!MakeDirectories(FolderOf(path))) return false;
    // The lock sits on a separate file because the rename replaces the data file, and a lock held
    // on the old file would not exclude a process that opens the new one. The lock file stays in
    // place afterwards.
    int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool written = false;
    if (flock(lock, LOCK_EX) == 0) {
        TRegFile file = LoadFile(path);
        // A change that answers false counts as success with nothing written; if flock fails,
        // written stays false and the change never runs.
        written = !change(file) || WriteFileAtomically(path, file.Serialise(), 0600);
        flock(lock, LOCK_UN);
    }
    close(lock);
    return written;
}

}  // namespace

TRegFile TRegFile::Parse(std::string_view text) {
    TRegFile file;
    TRegSection* current = nullptr;
    std::string pending;  // a value continued over several lines with a trailing backslash
    std::size_t start = 0;
    // Using <= lets the text after the last newline, even when it is empty, be handled as a line;
    // start is then set past the end to stop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = (end == std::string_view::npos) ? text.size() + 1 : end + 1;
        // Serialise writes CR LF line ends, so the CR is removed here.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (!pending.empty()) {
            std::size_t first = line.find_first_not_of(" \t");
            pending += line.substr(first == std::string_view::npos ? line.size() : first);
        } else {
            pending = std::string(line);
        }
        if (!pending.empty() && pending.back() == '\\' && pending.find("=hex") != std::string::npos) {
            pending.pop_back();
            continue;
        }
        std::string whole = std::move(pending);
        pending.clear();

        if (whole.size() >= 2 && whole.front() == '[' && whole.back() == ']') {
            std::string_view path = std::string_view(whole).substr(1, whole.size() - 2);
            // "[-path]" is the removal form of exported registry files; its values, like any
            // before the first valid header, are skipped because current is null.
            if (path.empty() || path.front() == '-') {
                current = nullptr;
                continue;
            }
            current = file.FindSection(path);
            // A section path seen twice, in any letter case, merges into the first one.
            if (current == nullptr) current = &file.AddSection(path);
            continue;
        }
        if (current == nullptr) continue;
        // A later line for the same name, letter case ignored, replaces the earlier value,
        // spelling included.
        if (auto value = ParseValueLine(whole)) {
            auto same = std::find_if(current->Values.begin(), current->Values.end(),
                                     [&](const TRegValue& v) { return EqualsNoCase(v.Name, value->Name); });
            if (same != current->Values.end())
                *same = std::move(*value);
            else
                current->Values.push_back(std::move(*value));
        }
    }
    return file;
}

std::string TRegFile::Serialise() const {
    std::string out(kHeader);
    out += "\r\n";
    for (const TRegSection& section : Sections) {
        // Every section is written, even one without values, so a key created empty still exists
        // after the next read.
        out += "\r\n[" + section.Path + "]\r\n";
        for (const TRegValue& value : section.Values) {
            out += value.Name.empty() ? std::string("@") : Quote(value.Name);
            out += '=';
            switch (value.Kind) {
                case TRegValue::TKind::String:
                    out += Quote(value.Text);
                    break;
                case TRegValue::TKind::Dword: {
                    // Eight digits plus the NUL; 3 is written as "dword:00000003".
                    char digits[9];
                    std::snprintf(digits, sizeof digits, "%08x", value.Dword);
                    out += std::string(kDwordPrefix) + digits;
                    break;
                }
                case TRegValue::TKind::Other:
                    out += value.Text;
                    break;
            }
            out += "\r\n";
        }
    }
    return out;
}

TRegSection* TRegFile::FindSection(std::string_view path) {
    for (TRegSection& section : Sections)
        if (EqualsNoCase(section.Path, path)) return &section;
    return nullptr;
}

const TRegSection* TRegFile::FindSection(std::string_view path) const {
    return const_cast<TRegFile*>(this)->FindSection(path);
}

TRegSection& TRegFile::AddSection(std::string_view path) {
    Sections.push_back(TRegSection{std::string(path), {}});
    return Sections.back();
}

bool TRegFile::KeyExists(std::string_view path) const {
    // The trailing backslash keeps "Software\A" from matching "Software\AB" while still matching
    // "Software\A\B".
    std::string below = std::string(path) + "\\";
    for (const TRegSection& section : Sections)
        if (EqualsNoCase(section.Path, path) || StartsWithNoCase(section.Path, below)) return true;
    return false;
}

bool TRegFile::RemoveKey(std::string_view path) {
    std::string below = std::string(path) + "\\";
    // std::erase_if returns how many sections it removed.
    auto removed = std::erase_if(Sections, [&](const TRegSection& section) {
        return EqualsNoCase(section.Path, path) || StartsWithNoCase(section.Path, below);
    });
    return removed > 0;
}

std::string RegistryFilePath(TRootKey root) {
    const char* fileName = root == TRootKey::CurrentUser ? "user.reg" : "system.reg";
    // An empty VARNOK_REGISTRY_DIR counts as unset.
    if (const char* dir = std::getenv("VARNOK_REGISTRY_DIR"); dir != nullptr && dir[0] != '\0')
        return WithTrailingSeparator(dir) + fileName;
    if (root == TRootKey::CurrentUser) return ConfigDir() + fileName;
    return std::string("/etc/varnok/") + fileName;
}

TRegistry::TRegistry(TRootKey root) : FRoot(root) {}

// Backslashes are trimmed from both ends, so "\Software\X\" and "Software\X" both give
// "HKEY_CURRENT_USER\Software\X"; an empty key names the root itself.
std::string TRegistry::FullPath(std::string_view key) const {
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    std::string path = RootPrefix(FRoot);
    if (!key.empty()) path += "\\" + std::string(key);
    return path;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
    CloseKey();
    std::string path = FullPath(key);
    std::string fileName = RegistryFilePath(FRoot);
    TRegFile file = LoadFile(fileName);
    // This first check reads without the lock. The change checks again on the locked copy, so a
    // key that another process made meanwhile is not added twice; in that case the change answers
    // false and nothing is written.
    if (!file.KeyExists(path)) {
        if (!canCreate) return false;
        bool made = UpdateFile(fileName, [&](TRegFile& latest) {
            if (latest.KeyExists(path)) return false;
            latest.AddSection(path);
            return true;
        });
        if (!made) return false;
        // Reloaded after the creation, so that the snapshot comes from the file as written.
        file = LoadFile(fileName);
    }
    FCurrentPath = path;
    // Every key opened with OpenKey is writable, whether it was just created or was already there.
    FWritable = true;
    const TRegSection* section = file.FindSection(path);
    // A key that exists only through keys below it has no section of its own and opens with an
    // empty snapshot.
    FSnapshot = section != nullptr ? *section : TRegSection{path, {}};
    return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
    CloseKey();
    std::string path = FullPath(key);
    TRegFile file = LoadFile(RegistryFilePath(FRoot));
    if (!file.KeyExists(path)) return false;
    FCurrentPath = path;
    FWritable = false;
    const TRegSection* section = file.FindSection(path);
    FSnapshot = section != nullptr ? *section : TRegSection{path, {}};
    return true;
}

void TRegistry::CloseKey() {
    FCurrentPath.clear();
    FWritable = false;
    FSnapshot = TRegSection{};
}

// Reads the file anew on each call; neither the open key nor its snapshot is involved.
bool TRegistry::KeyExists(std::string_view key) const {
    return LoadFile(RegistryFilePath(FRoot)).KeyExists(FullPath(key));
}

bool TRegistry::DeleteKey(std::string_view key) {
    std::string path = FullPath(key);
    bool existed = false;
    // When there is no such key, the change answers false, nothing is written and existed makes
    // the result false.
    bool written = UpdateFile(RegistryFilePath(FRoot), [&](TRegFile& file) { return existed = file.RemoveKey(path); });
    return written && existed;
}

const TRegValue* TRegistry::FindValue(std::string_view name) const {
    // With no key open, every read gives nothing.
    if (FCurrentPath.empty()) return nullptr;
    // Reads the snapshot, not the file: values that another process writes after the open are not
    // seen until this object writes.
    for (const TRegValue& value : FSnapshot.Values)
        if (EqualsNoCase(value.Name, name)) return &value;
    return nullptr;
}

bool TRegistry::ValueExists(std::string_view name) const { return FindValue(name) != nullptr; }

std::optional<std::string> TRegistry::ReadString(std::string_view name) const {
    const TRegValue* value = FindValue(name);
    if (value == nullptr || value->Kind != TRegValue::TKind::String) return std::nullopt;
    return value->Text;
}

std::optional<uint32_t> TRegistry::ReadDword(std::string_view name) const {
    const TRegValue* value = FindValue(name);
    if (value == nullptr || value->Kind != TRegValue::TKind::Dword) return std::nullopt;
    return value->Dword;
}

bool TRegistry::WriteValue(TRegValue value) {
    if (FCurrentPath.empty() || !FWritable) return false;
    TRegSection latest;
    bool written = UpdateFile(RegistryFilePath(FRoot), [&](TRegFile& file) {
        // Another process may have deleted the key since it was opened; writing a value then adds
        // its section back.
        TRegSection* section = file.FindSection(FCurrentPath);
        if (section == nullptr) section = &file.AddSection(FCurrentPath);
        auto same = std::find_if(section->Values.begin(), section->Values.end(),
                                 [&](const TRegValue& v) { return EqualsNoCase(v.Name, value.Name); });
        if (same != section->Values.end()) {
            value.Name = same->Name;  // keep the spelling already stored
            *same = value;
        } else {
            section->Values.push_back(value);
        }
        // Copied inside the change because the file lives only within UpdateFile; the new snapshot
        // thus also carries other processes' latest values for this key.
        latest = *section;
        return true;
    });
    // On failure the snapshot keeps its earlier content.
    if (written) FSnapshot = latest;
    return written;
}

bool TRegistry::WriteString(std::string_view name, std::string_view value) {
    return WriteValue(TRegValue{std::string(name), TRegValue::TKind::String, std::string(value), 0});
}

bool TRegistry::WriteDword(std::string_view name, uint32_t value) {
    return WriteValue(TRegValue{std::string(name), TRegValue::TKind::Dword, {}, value});
}

bool TRegistry::DeleteValue(std::string_view name) {
    if (FCurrentPath.empty() || !FWritable) return false;
    TRegSection latest;
    bool written = UpdateFile(RegistryFilePath(FRoot), [&](TRegFile& file) {
        TRegSection* section = file.FindSection(FCurrentPath);
        // When another process removed the key, nothing is written and the result is true; latest
        // keeps an empty path, so the snapshot stays as it was.
        if (section == nullptr) return false;
        // The file is rewritten even when no value of that name exists.
        std::erase_if(section->Values, [&](const TRegValue& v) { return EqualsNoCase(v.Name, name); });
        latest = *section;
        return true;
    });
    if (written && !latest.Path.empty()) FSnapshot = latest;
    return written;
}

}  // namespace platform
