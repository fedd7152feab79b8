// varnokd: the mail proxy without a desktop. It makes the first-start settings and the tables as the tray
// program does, loads libvarnok.so from its own folder, starts the proxy and runs until SIGINT or SIGTERM.
// Every event a service's user needs is one line on standard error (the journal, under systemd): where it
// serves the mail, each failed fetch with its reason (the proxy's beep on a machine without a desktop), the
// stop.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "libvarnok/VarnokApi.h"
#include "platform/CommandLine.h"
#include "platform/Loader.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "shared/FirstStart.h"

namespace {

constexpr std::string_view kHelp =
    "Runs Varnok's mail proxy without a desktop: fetches the POP3 accounts set up in Varnok's main window or\n"
    "with `varnok account add`, filters their mail and serves it to your mail program on a local POP3 port,\n"
    "until SIGINT or SIGTERM. Account changes made meanwhile count at once.\n"
    "\n"
    "  --help     show this help and end\n"
    "  --version  show the version and end\n"
    "\n"
    "Settings: ~/.config/varnok/user.reg (the local port: Pop3 / ServerPort). Mail and rules: the user's data\n"
    "folder, ~/.local/share/Varnok/. Messages go to standard error, one line per event.\n"
    "Accounts that sign in with OAuth 2.0 (Microsoft, Google) are fetched like any other, renewing their access\n"
    "token themselves; sign in with \"Sign in...\" in the account dialog of the main window, or without a desktop\n"
    "with `varnok account add --oauth PROVIDER` (or `varnok account edit ACCOUNT --sign-in`).\n"
    "When a sign-in has expired, the fetch fails with a line that says so until you sign in again.\n"
    "As a service of the user: systemctl --user enable --now varnokd\n"
    "To keep it running after you log out: loginctl enable-linger $USER\n";

// The port the proxy listens on when Pop3 / ServerPort is not set.
constexpr int32_t kStandardPop3Port = 110;

struct TProxyProcs {
#define VARNOK_FIELD(name, result, args) T##name##Proc name = nullptr;
    VARNOK_PROXY_EXPORTS(VARNOK_FIELD)
#undef VARNOK_FIELD
    bool BindAll(const platform::TLibrary& library) {
        bool all = true;
#define VARNOK_BIND(name, result, args) all = library.Bind(#name, name) && all;
        VARNOK_PROXY_EXPORTS(VARNOK_BIND)
#undef VARNOK_BIND
        return all;
    }
};

// The local POP3 port of the settings, as the proxy reads it.
int32_t ServerPort() {
    return platform::TSettingsSection::ForReading(platform::kSectionPop3).ReadInteger("ServerPort", kStandardPop3Port);
}

// Where the mail programs reach the proxy.
std::string ServedAddresses() {
    const std::string port = std::to_string(ServerPort());
    if (platform::TSettingsSection::ForReading(platform::kSectionPop3).ReadBool("AllowRemote", false))
        return "every address, port " + port;
    return "127.0.0.1:" + port + " and [::1]:" + port;
}

}  // namespace

int main(int argc, char** argv) {
    const platform::TProgramDescription program{"varnokd", "", kHelp, {}};
    if (std::optional<int> status = platform::HandleStandardOptions(argc, argv, program)) return *status;

    const std::string programDir = platform::ExecutableDir();
    try {
        const shared::TStartUpReport report = shared::SetUpSettingsAndTables(programDir);
        if (!report.MovedMailFrom.empty())
            std::fprintf(stderr, "varnokd: the mail tables of %s were moved to %s%s%s\n", report.MovedMailFrom.c_str(),
                         platform::MailTablesDirectory().c_str(),
                         report.MovedMailAsideAs.empty() ? "" : "; the old file is now ",
                         report.MovedMailAsideAs.c_str());
        if (report.WrotePort != 0)
            std::fprintf(stderr, "varnokd: %s\n", shared::LocalPortNotice(report.WrotePort).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnokd: the settings and tables cannot be made: %s\n", error.what());
        return 1;
    }

    // The signals are taken by sigwait below, not by handlers; every thread started from here inherits the
    // mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto library = platform::TLibrary::Load(programDir + kVarnokFileName);
    TProxyProcs proxy;
    if (library == nullptr || !proxy.BindAll(*library)) {
        std::fprintf(stderr, "varnokd: %s%s cannot be loaded\n", programDir.c_str(), kVarnokFileName);
        return 1;
    }
    if (!BoolArg(proxy.StartPop3())) {
        std::fprintf(stderr,
                     "varnokd: the mail proxy did not start. Is the local POP3 port %d (setting Pop3 / ServerPort) "
                     "free, and may this user bind it?\n",
                     ServerPort());
        proxy.StopPop3();
        return 1;
    }
    std::fprintf(stderr, "varnokd: started; serving the mail on %s; stop it with SIGINT or SIGTERM\n",
                 ServedAddresses().c_str());
    int signal = 0;
    sigwait(&stopSignals, &signal);
    proxy.StopPop3();
    std::fprintf(stderr, "varnokd: stopped\n");
    return 0;
}
