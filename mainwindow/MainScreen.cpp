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

// Shows `window` modally and returns when it was closed.
int RunModally(TFormMainScreen& window) {
    QEventLoop run;
    QObject::connect(&window, &TFormMainScreen::Closed, &run, &QEventLoop::quit);
    window.setWindowModality(Qt::ApplicationModal);
    window.show();
    return run.exec();
}

}  // namespace

void ShowScreen(uint32_t, proxy::TdmPop3Server& server, const TProxyExports& exports) {
    try {
        if (!PassLoginGate(server.Settings.IconReset)) return;
        if (server.Settings.IconReset) proxy::ImageState = 0;
        TFormMainScreen window(server, exports);
        window.frmeWhitelist1->LoadWhiteList();
        shared::TModalDialogs::Run(window, [&window] { return RunModally(window); });
        window.frmeWhitelist1->SaveWhiteList();
    } catch (...) {
        // The opening ends without a message.
    }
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
