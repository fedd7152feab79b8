#include "mainwindow/MainScreen.h"

#include <QApplication>
#include <QEventLoop>

#include "mainwindow/FormLogin.h"
#include "mainwindow/FrameWhitelist.h"
#include "platform/Beep.h"
#include "proxy/ProxyState.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

// The window of the ShowScreen call in progress, or null.
TFormMainScreen* OpenWindow = nullptr;
bool Opening = false;

// Shows `window` and returns when it was closed. The caller waits as for a modal window, but the window blocks
// no other: the tray's menu (its Check All, Suspend and Exit) goes on working beside it.
int RunUntilClosed(TFormMainScreen& window) {
    QEventLoop run;
    QObject::connect(&window, &TFormMainScreen::Closed, &run, &QEventLoop::quit);
    window.show();
    return run.exec();
}

}  // namespace

void ShowScreen(uint32_t, proxy::TdmPop3Server& server, const TProxyExports& exports) {
    // One window at a time: a second beside the first would write its whitelist over the first one's changes.
    // Asked again while it is open, the open one comes to the front.
    if (OpenWindow != nullptr) {
        OpenWindow->showNormal();
        OpenWindow->raise();
        OpenWindow->activateWindow();
        return;
    }
    if (Opening) return;
    Opening = true;
    const bool wasSuspended = proxy::SuspendState.load();
    try {
        const bool passed = PassLoginGate(server.Settings.IconReset);
        Opening = false;
        if (!passed) return;
        if (server.Settings.IconReset) proxy::ImageState = 0;
        TFormMainScreen window(server, exports);
        OpenWindow = &window;
        window.frmeWhitelist1->LoadWhiteList();
        shared::TModalDialogs::Run(window, [&window] { return RunUntilClosed(window); });
        OpenWindow = nullptr;
        window.frmeWhitelist1->SaveWhiteList();
    } catch (...) {
        // The opening ends without a message.
        OpenWindow = nullptr;
        Opening = false;
    }
    // The window turns Suspend All on while it is open, so that checks wait while the user sorts mail; once it
    // is closed, the checks are as they were before it opened, or the tray's Check All would go on doing
    // nothing.
    proxy::SuspendState = wasSuspended;
}

void InstallDesktopBeep() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
    platform::SetBeepHandler([](const std::string&) {
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [] { QApplication::beep(); }, Qt::QueuedConnection);
    });
}

}  // namespace mainwindow
