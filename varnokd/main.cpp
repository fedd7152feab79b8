// varnokd: the mail proxy without a desktop. It makes the first-start settings and the tables as the tray
// program does, loads libvarnok.so from its own folder, starts the proxy and runs until SIGINT or SIGTERM.
// A failed fetch writes one line to standard error (the proxy's beep on a machine without a desktop).

#include <signal.h>

#include <cstdio>
#include <exception>

#include "platform/Loader.h"
#include "platform/Paths.h"
#include "proxy/VarnokApi.h"
#include "tray/FirstStart.h"

namespace {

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

}  // namespace

int main() {
    const std::string programDir = platform::ExecutableDir();
    try {
        tray::SetUpSettingsAndTables(programDir);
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
                     "varnokd: the mail proxy did not start. Is the local POP3 port (setting Pop3 / ServerPort, "
                     "default 110) free, and may this user bind it?\n");
        proxy.StopPop3();
        return 1;
    }
    std::fprintf(stderr, "varnokd: the mail proxy runs; stop it with SIGINT or SIGTERM\n");
    int signal = 0;
    sigwait(&stopSignals, &signal);
    proxy.StopPop3();
    std::fprintf(stderr, "varnokd: stopped\n");
    return 0;
}
