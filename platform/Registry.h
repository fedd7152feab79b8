#pragma once
// The registry of the system: hierarchical keys holding named string and 32-bit values, kept in two text
// files in the REGEDIT4 format of exported registry files:
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Ombrix\varnok\Pop3]
//   "HandleSpam"="2"
//   "LoadBehavior"=dword:00000003
//
// HKEY_CURRENT_USER lives in user.reg, HKEY_LOCAL_MACHINE (and HKEY_CLASSES_ROOT, which is
// HKEY_LOCAL_MACHINE\Software\Classes) in system.reg. The folder is $VARNOK_REGISTRY_DIR when set, else
// user.reg in ${XDG_CONFIG_HOME:-~/.config}/varnok/ and system.reg in /etc/varnok/.
//
// Every write locks the file (flock on "<file>.lock"), re-reads it, changes it, writes a temporary file and
// renames it over the old one: a reader never sees a torn file and each value write is atomic across
// processes. Keys and value names compare without regard to letter case. Readers never create anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class TRootKey { CurrentUser, LocalMachine, ClassesRoot };

// One stored value. Values of other registry types (hex:...) are kept as written, so that rewriting a file
// loses nothing.
struct TRegValue {
    enum class TKind { String, Dword, Other };
    std::string Name;  // empty for the default value "@"
    TKind Kind = TKind::String;
    std::string Text;  // String: the text; Other: everything after "="
    uint32_t Dword = 0;
};

struct TRegSection {
    std::string Path;  // full path, "HKEY_CURRENT_USER\Software\..."
    std::vector<TRegValue> Values;
};

// A parsed registry file. Lines that cannot be read (garbage, an unterminated quote) are skipped, so the
// readable values of a damaged file stay readable.
class TRegFile {
public:
    static TRegFile Parse(std::string_view text);
    std::string Serialise() const;

    // The section whose path equals `path` (letter case ignored), or null.
    TRegSection* FindSection(std::string_view path);
    const TRegSection* FindSection(std::string_view path) const;
    TRegSection& AddSection(std::string_view path);
    // True when `path` or a key below it has a section.
    bool KeyExists(std::string_view path) const;
    // Removes `path` and every key below it; true when anything was removed.
    bool RemoveKey(std::string_view path);

    std::vector<TRegSection> Sections;
};

// The file that holds `root`.
std::string RegistryFilePath(TRootKey root);

// A handle on one open key, in the manner of the registry API: open a key, read and write its values, close
// it. Key paths are relative to the root ("Software\Ombrix\varnok\Main"). Not thread-safe: one object per
// use; separate objects in any threads and processes may work on the same files at once.
class TRegistry {
public:
    explicit TRegistry(TRootKey root = TRootKey::CurrentUser);

    // Opens `key`; with `canCreate` a missing key is created (and its file and folder with it).
    bool OpenKey(std::string_view key, bool canCreate);
    // Opens an existing key for reading; never creates anything.
    bool OpenKeyReadOnly(std::string_view key);
    void CloseKey();
    bool KeyExists(std::string_view key) const;
    // Deletes `key` and every key below it.
    bool DeleteKey(std::string_view key);

    // Reads of the open key, from the file as it was when the key was opened or last written.
    bool ValueExists(std::string_view name) const;
    // A string value; nothing when missing or of another type.
    std::optional<std::string> ReadString(std::string_view name) const;
    // A 32-bit value; nothing when missing or of another type.
    std::optional<uint32_t> ReadDword(std::string_view name) const;

    // Writes of the open key. False (and nothing written) when no key is open or the file cannot be written.
    bool WriteString(std::string_view name, std::string_view value);
    bool WriteDword(std::string_view name, uint32_t value);
    bool DeleteValue(std::string_view name);

private:
    std::string FullPath(std::string_view key) const;
    const TRegValue* FindValue(std::string_view name) const;
    bool WriteValue(TRegValue value);

    TRootKey FRoot;
    std::string FCurrentPath;  // full path of the open key, empty when none
    bool FWritable = false;
    TRegSection FSnapshot;
};

}  // namespace platform
