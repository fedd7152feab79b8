// varnok-mailhost: the simulated mail client as a program, for a person who wants to try an add-in.
//
//   varnok-mailhost --register <library>     registers an add-in library (as regsvr32 does)
//   varnok-mailhost --unregister <library>   removes its registration
//   varnok-mailhost                          opens a mail window and connects the registered add-ins

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "outlook/host/FormMailClient.h"
#include "platform/CommandLine.h"

namespace {
constexpr std::string_view kHelp =
    "A simulated mail client for trying the add-in: opens a mail window and connects the registered add-ins.\n"
    "\n"
    "  --register <library>    register an add-in library and end\n"
    "  --unregister <library>  remove its registration and end\n"
    "  --help                  show this help and end\n"
    "  --version               show the version and end\n";
}  // namespace

int main(int argc, char** argv) {
    const platform::TProgramDescription program{"varnok-mailhost",
                                                "[--register <library> | --unregister <library>]",
                                                kHelp,
                                                {{"--register", true}, {"--unregister", true}},
                                                true};
    if (std::optional<int> status = platform::HandleStandardOptions(argc, argv, program)) return *status;
    // Registration needs no desktop.
    const std::string option = argc == 3 ? argv[1] : "";
    if (option == "--register" || option == "--unregister") {
        const bool unregister = option == "--unregister";
        com::HRESULT result = outlook::host::RegisterServerLibrary(argv[2], unregister);
        std::fprintf(stderr, "%s: 0x%08X\n", unregister ? "DllUnregisterServer" : "DllRegisterServer",
                     static_cast<unsigned>(result));
        return com::Succeeded(result) ? 0 : 1;
    }

    QApplication app(argc, argv);
    outlook::host::TMailClient client;
    std::vector<QPointer<outlook::host::TFormMailClient>> windows;
    // After each change every window shows the mail client anew, once the change's own signals are done.
    const std::function<void()> changed = [&] {
        QTimer::singleShot(0, &app, [&] {
            for (const QPointer<outlook::host::TFormMailClient>& window : windows)
                if (window) window->Refresh();
        });
    };
    std::function<void()> openWindow = [&] {
        outlook::host::THostExplorer& explorer = client.Application().ExplorerList().Open(client.Inbox());
        auto* window = new outlook::host::TFormMailClient(client, explorer, openWindow, changed);
        window->setAttribute(Qt::WA_DeleteOnClose);
        windows.emplace_back(window);
        window->show();
        changed();
    };
    openWindow();
    // The add-ins connect once the first window is open, and find it among the explorers.
    client.Start();
    changed();
    const int result = app.exec();
    client.Shutdown();
    return result;
}
