// TessaryTray: the program that the user starts. One runs per user; it makes the settings and tables, starts
// the mail proxy and lives in the notification area.
//
//   TessaryTray          start (a second start while one runs ends at once, silently)
//   TessaryTray --open   start and open the main window; when one runs already, ask it to open its window

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "platform/CommandLine.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/X11WindowSystem.h"
#include "shared/MessageBox.h"
#include "tray/FormMain.h"

namespace {

constexpr const char* kOpenOption = "--open";
// The request that a later start with --open sends to the running tray program.
constexpr const char* kOpenRequest = "open";
constexpr const char* kStartFailed = "Varnok could not start.";
// The name of the one running tray program's lock and request socket, as earlier versions named them: a tray
// started after an upgrade finds the one that runs.
constexpr const char* kInstanceName = "Varnok Tray";
constexpr std::string_view kHelp =
    "Starts Varnok on a desktop: makes the settings and tables on the first start, runs the mail proxy and\n"
    "shows Varnok's icon in the notification area. One runs per user; a second start ends at once.\n"
    "\n"
    "  --open     open the main window (of the running one, when one runs)\n"
    "  --help     show this help and end\n"
    "  --version  show the version and end\n"
    "\n"
    "The options of Qt programs (-platform, -display, ...) are taken too.\n";

int gSignalPipe[2] = {-1, -1};

void OnTerminate(int) {
    char byte = 1;
    // Nothing more can be done in a signal handler when the pipe is full: a byte is already waiting.
    [[maybe_unused]] ssize_t written = write(gSignalPipe[1], &byte, 1);
}

// SIGTERM (the session ends) and SIGINT end the program as Exit does, so that the proxy finishes its work
// and stops; an Outlook Express window does not hold them up.
void QuitOnTerminate(QApplication& app) {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char buffer[16];
        while (read(gSignalPipe[0], buffer, sizeof(buffer)) > 0) {
        }
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The report of a start that failed: on standard error, and in a message box when there is a display.
void ReportStartFailure(const char* reason) {
    QString text = QString("%1\n%2").arg(kStartFailed, QString::fromUtf8(reason));
    std::cerr << "TessaryTray: " << text.toStdString() << std::endl;
    QString platform = QGuiApplication::platformName();
    if (platform != "offscreen" && platform != "minimal")
        shared::TMessageBox::Critical(nullptr, tray::kTrayCaption, text);
}

}  // namespace

int main(int argc, char** argv) {
    const platform::TProgramDescription program{"TessaryTray", "[--open]", kHelp, {{kOpenOption}}, true};
    if (std::optional<int> status = platform::HandleStandardOptions(argc, argv, program)) return *status;
    bool open = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], kOpenOption) == 0) open = true;

    platform::TInstanceLock lock(kInstanceName);
    if (lock.State() == platform::TInstanceLock::TState::HeldElsewhere) {
        if (open) platform::SendInstanceRequest(kInstanceName, kOpenRequest);
        return 0;
    }

    QApplication app(argc, argv);
    app.setApplicationName("TessaryTray");
    // The program lives in the notification area: closing the main window or the about box does not end it.
    app.setQuitOnLastWindowClosed(false);
    QuitOnTerminate(app);

    std::unique_ptr<tray::TfrmVarnokTray> form;
    try {
        form = std::make_unique<tray::TfrmVarnokTray>(platform::ExecutableDir(), platform::OpenWindowSystem());
    } catch (const std::exception& error) {
        ReportStartFailure(error.what());
        return 1;
    }
    QObject::connect(form.get(), &tray::TfrmVarnokTray::ExitRequested, &app, &QApplication::quit);

    // Later starts with --open ask this one to open the main window.
    std::unique_ptr<platform::TInstanceChannel> channel;
    if (lock.State() == platform::TInstanceLock::TState::Held) {
        channel = std::make_unique<platform::TInstanceChannel>(kInstanceName);
        if (channel->Fd() >= 0) {
            auto* notifier = new QSocketNotifier(channel->Fd(), QSocketNotifier::Read, form.get());
            QObject::connect(notifier, &QSocketNotifier::activated, form.get(), [&channel, &form] {
                for (const std::string& request : channel->TakeRequests())
                    if (request == kOpenRequest) QTimer::singleShot(0, form.get(), &tray::TfrmVarnokTray::mnuOpenClick);
            });
        }
    }
    if (open) QTimer::singleShot(0, form.get(), &tray::TfrmVarnokTray::mnuOpenClick);

    int result = app.exec();
    form.reset();
    return result;
}
