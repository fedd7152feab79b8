#include "mainwindow/MainScreen.h"

#include <QApplication>
#include <QEventLoop>
#include <filesystem>

#include "mainwindow/FormLogin.h"
#include "mainwindow/FrameWhitelist.h"
#include "platform/Beep.h"
#include "proxy/ProxyState.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

// The whitelist file's lines; a file that does not exist yet (nothing makes it before the first entry) is an
// empty list. Throws when the name is empty (the engine is not bound) or the file cannot be read.
std::vector<std::string> ReadWhiteList() {
    std::vector<std::string> lines;
    std::string name = shared::WhiteListFileName();
    std::error_code error;
    if (!name.empty() && !std::filesystem::exists(name, error) && !error) return lines;
    shared::LoadWhiteListFile(lines);
    return lines;
}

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
        window.frmeWhitelist1->SetLines(ReadWhiteList());
        shared::TModalDialogs::Run(window, [&window] { return RunModally(window); });
        shared::SaveWhiteListFile(window.frmeWhitelist1->Lines());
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
