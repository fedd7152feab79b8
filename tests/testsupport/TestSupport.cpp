/*
 * Provides the shared test helpers: scoped temporary folders and environment variables, a private
 * user built from them, a forked runner, whole-file reads and writes, a count of learned messages,
 * and the loopback listener that the relay and scripted servers use. TTestUser depends on member
 * order: FDir is declared before the TScopedEnv members, so its path exists when they are built.
 */
#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"

namespace testsupport {

TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces XXXXXX in the buffer in place. An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/varnok-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    // Gives the owner full rights on the folder first, in case a test took them away, so that
    // remove_all can go into it. Errors are ignored so the destructor never throws.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(FPath, ignored);
}

TScopedEnv::TScopedEnv(std::string name, const char* value) : FName(std::move(name)) {
    // Copies the old value, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(FName.c_str())) {
        FHadValue = true;
        FOldValue = old;
    }
    if (value != nullptr)
        setenv(FName.c_str(), value, 1);
    else
        unsetenv(FName.c_str());
}

TScopedEnv::~TScopedEnv() {
    // A variable that was unset before is unset again, not set to an empty string.
    if (FHadValue)
        setenv(FName.c_str(), FOldValue.c_str(), 1);
    else
        unsetenv(FName.c_str());
}

TTestUser::TTestUser()
    : FHome("HOME", (FDir.Path() + "/home").c_str()),
      FRegistry("VARNOK_REGISTRY_DIR", (FDir.Path() + "/registry").c_str()),
      FConfig("XDG_CONFIG_HOME", (FDir.Path() + "/config").c_str()),
      FData("XDG_DATA_HOME", (FDir.Path() + "/data").c_str()),
      FDocuments("XDG_DOCUMENTS_DIR", nullptr) {
    // Only home/ is created. registry/, config/ and data/ are left for the code under test to
    // make.
    platform::MakeDirectories(FDir.Path() + "/home");
}

int RunInChild(const std::function<int()>& body, bool unprivileged) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 99;
        try {
            // The group is dropped before the user, because once setuid has run the process can no
            // longer change its group. A failed drop exits with 98 and an exception from body
            // exits with 97; otherwise body's return value is the exit code.
            if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(98);
            code = body();
        } catch (...) {
            code = 97;
        }
        _exit(code);
    }
    int status = 0;
    // Retries until waitpid succeeds, for example after an interrupted call.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // When the file cannot be opened, nothing is copied and the result is empty.
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string BuildBinDir() { return platform::ExecutableDir(); }

TLearnedCounts LearnedMessages() {
    platform::TDatabase db(
        platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("DataDirectory", ""));
    // Until the classifier has created its table, both counts are zero.
    if (!db.TableExists("lessons")) return {};
    auto count = [&](const char* sql) { return db.Handle().execAndGet(sql).getInt(); };
    return {count("select count(*) from lessons where IsJunk = 1"),
            count("select count(*) from lessons where IsJunk = 0")};
}

int ListenOnLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    // sin_port is zero, so bind picks a free port, and getsockname reads back which one. The
    // backlog is 16.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(where.sin_port);
    return fd;
}

}  // namespace testsupport
