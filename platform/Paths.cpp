/*
 * Finds the user's home, configuration, data, documents and runtime folders from the XDG
 * environment variables, falling back on the home folder. It also finds the running program's
 * folder and creates folder trees. Relative values of the variables are ignored. The folders come
 * back without a trailing slash, except from ConfigDir and ExecutableDir, which keep one.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {

namespace {

std::string EnvDir(const char* name) {
    const char* value = std::getenv(name);
    // The XDG rules ignore relative paths.
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::string StripTrailingSeparator(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::string HomeDir() {
    if (std::string home = EnvDir("HOME"); !home.empty()) return StripTrailingSeparator(home);
    // An entry that does not fit this buffer makes getpwuid_r fail, and the result is then empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return StripTrailingSeparator(result->pw_dir);
    return {};
}

std::string ConfigDir() {
    std::string base = EnvDir("XDG_CONFIG_HOME");
    if (base.empty()) base = HomeDir() + "/.config";
    // Example: XDG_CONFIG_HOME="/home/u/.config/" is stripped and given one slash back, giving
    // "/home/u/.config/varnok/".
    return WithTrailingSeparator(StripTrailingSeparator(base)) + "varnok/";
}

std::string DataHomeDir() {
    if (std::string base = EnvDir("XDG_DATA_HOME"); !base.empty()) return StripTrailingSeparator(base);
    std::string home = HomeDir();
    return home.empty() ? std::string() : home + "/.local/share";
}

std::string DocumentsDir() {
    if (std::string dir = EnvDir("XDG_DOCUMENTS_DIR"); !dir.empty()) return StripTrailingSeparator(dir);
    std::string home = HomeDir();
    if (home.empty()) return {};
    std::string config = EnvDir("XDG_CONFIG_HOME");
    if (config.empty()) config = home + "/.config";
    // user-dirs.dirs holds lines such as XDG_DOCUMENTS_DIR="$HOME/Documents".
    std::ifstream file(config + "/user-dirs.dirs");
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    for (std::string line; std::getline(file, line);) {
        // The line must hold at least the closing quote after the key; XDG_DOCUMENTS_DIR="" yields
        // an empty value, which the '/' check below rejects.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // "$HOME/Documents" becomes the home folder plus "/Documents"; substr(5) drops the five
        // characters of "$HOME".
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return StripTrailingSeparator(value);
    }
    return {};
}

std::string RuntimeDir() {
    if (std::string dir = EnvDir("XDG_RUNTIME_DIR"); !dir.empty()) return StripTrailingSeparator(dir);
    return StripTrailingSeparator(ConfigDir());
}

std::string ExecutableDir() {
    std::vector<char> buffer(4096);
    // readlink adds no terminating NUL, so the returned length, not the buffer's contents, bounds
    // the string.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return "./";
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    // Keeps the slash: "/opt/v/bin/varnok" gives "/opt/v/bin/".
    return path.substr(0, path.rfind('/') + 1);
}

std::string WithTrailingSeparator(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    std::string current;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from one past pos skips a leading slash, so "/a/b" creates "/a" and then
        // "/a/b"; the last round finds npos and takes the whole path.
        pos = path.find('/', pos + 1);
        current = path.substr(0, pos);
        if (current.empty() || IsDirectory(current)) continue;
        // EEXIST is tolerated when another process creates the same folder at once; the final
        // IsDirectory call still catches a plain file of that name.
        if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(path);
}

}  // namespace platform
