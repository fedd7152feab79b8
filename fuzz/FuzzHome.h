#pragma once
// A private home for a fuzz target that needs settings or tables: a temporary folder that holds the registry
// files, the configuration and the data folders, made once per process and removed when it ends.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fuzz {

// The folder, made and entered into the environment on the first call; with its trailing separator.
inline const std::string& PrivateHome() {
    static const std::string home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        std::string dir = pattern + "/";
        setenv("HOME", dir.c_str(), 1);
        setenv("VARNOK_REGISTRY_DIR", (dir + "registry").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "data").c_str(), 1);
        static const std::string removed = pattern;
        std::atexit([] { std::filesystem::remove_all(removed); });
        return dir;
    }();
    return home;
}

}  // namespace fuzz
