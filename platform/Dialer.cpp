/*
 * Provides a dialer over nmcli when the program is found on PATH, and otherwise one that does
 * nothing. The nmcli dialer lists connection names by reading nmcli's terse output through a pipe.
 * It brings one connection up in the background. On hang-up it waits for that start, then takes
 * the connection down and waits for that too. Only one dialled connection is remembered, and
 * destruction hangs up.
 */
#include "platform/Dialer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace platform {

namespace {

// How long nmcli may take to bring a connection up or down before it gives up by itself.
constexpr const char* kNmcliWaitSeconds = "60";

std::string FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Without PATH a fixed default is searched, and an empty entry means the current directory.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        // The first executable match wins. The result is empty when none is found, which
        // MakeDialer turns into the do-nothing dialer.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Starts `program` with `args`; its output goes to `outFd` when given, else nowhere. The pid, or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int outFd = -1) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads stdin from /dev/null and its stderr is discarded, so nmcli neither waits for
    // input nor writes to the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // On failure pid is set to -1 explicitly, so a later Wait on it does nothing.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Wait(pid_t pid) {
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
    }
}

class TNullDialer final : public TDialer {
public:
    std::vector<std::string> Connections() override { return {}; }
    void Dial(const std::string&) override {}
    void HangUp() override {}
};

class TNmcliDialer final : public TDialer {
public:
    explicit TNmcliDialer(std::string nmcli) : FNmcli(std::move(nmcli)) {}
    ~TNmcliDialer() override { HangUp(); }

    std::vector<std::string> Connections() override {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return {};
        pid_t pid = Spawn(FNmcli, {"--terse", "--fields", "NAME", "connection", "show"}, pipeFds[1]);
        // The parent's write end is closed at once, so read sees end of file when nmcli exits.
        close(pipeFds[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
        close(pipeFds[0]);
        Wait(pid);
        std::vector<std::string> names;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            // Terse output escapes a colon in a name as "\:".
            std::string name;
            for (std::size_t i = 0; i < line.size(); ++i)
                name += (line[i] == '\\' && i + 1 < line.size()) ? line[++i] : line[i];
            if (!name.empty()) names.push_back(name);
        }
        return names;
    }

    void Dial(const std::string& name) override {
        HangUp();
        FDialled = name;
        // Not waited for here: Dial returns while nmcli brings the connection up, and HangUp reaps
        // the process later.
        FDialPid = Spawn(FNmcli, {"--wait", kNmcliWaitSeconds, "connection", "up", "id", name});
    }

    void HangUp() override {
        if (FDialled.empty()) return;
        // The dial finishes first, so the down command does not race the up command.
        Wait(FDialPid);
        Wait(Spawn(FNmcli, {"--wait", kNmcliWaitSeconds, "connection", "down", "id", FDialled}));
        FDialled.clear();
        FDialPid = -1;
    }

private:
    std::string FNmcli;
    std::string FDialled;
    pid_t FDialPid = -1;
};

}  // namespace

std::unique_ptr<TDialer> MakeDialer() {
    std::string nmcli = FindOnPath("nmcli");
    if (nmcli.empty()) return std::make_unique<TNullDialer>();
    return std::make_unique<TNmcliDialer>(nmcli);
}

}  // namespace platform
