#pragma once
// Helpers that several test programs share: private folders, environment, child processes.

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end of the scope.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    // The folder, without a trailing separator.
    const std::string& Path() const { return FPath; }
    // The path of `name` inside the folder.
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// Sets (or, with a null value, unsets) an environment variable for the scope and restores it after.
class TScopedEnv {
public:
    TScopedEnv(std::string name, const char* value);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string FName;
    bool FHadValue = false;
    std::string FOldValue;
};

// A private user for a test: its own home, registry folder, config and data folders, so that nothing of the
// real user is read or written. Subfolders: home/, registry/, config/, data/ (the XDG data folder, which
// does not exist until something makes it).
class TTestUser {
public:
    TTestUser();
    const std::string& Root() const { return FDir.Path(); }
    std::string RegistryDir() const { return FDir.File("registry"); }
    std::string UserRegFile() const { return FDir.File("registry/user.reg"); }
    std::string ConfigDir() const { return FDir.File("config"); }
    std::string DataHome() const { return FDir.File("data"); }

private:
    TTempDir FDir;
    TScopedEnv FHome, FRegistry, FConfig, FData, FDocuments;
};

// Runs `body` in a forked child and returns its exit status (or 128 + signal). With `unprivileged` a child
// that runs as root first drops to the user nobody, so that file permissions apply to it.
int RunInChild(const std::function<int()>& body, bool unprivileged = false);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file.
void WriteFile(const std::string& path, const std::string& content);
// The folder of the running test program, where every deliverable of the build lies.
std::string BuildBinDir();

// How many messages the classifier has learned as junk and as good, read from its store in the rules database
// of the settings' data folder; none while it has no store yet.
struct TLearnedCounts {
    int Junk = 0;
    int Good = 0;
    bool operator==(const TLearnedCounts&) const = default;
};
TLearnedCounts LearnedMessages();

// A TCP socket listening on 127.0.0.1 at a free port, which goes into `port`. Throws std::runtime_error when it
// cannot listen.
int ListenOnLoopback(uint16_t& port);

}  // namespace testsupport
