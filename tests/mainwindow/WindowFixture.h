#pragma once
// What the main window's tests share: a private user whose install folder holds fresh mail tables and the
// real engine (a link to the build's libVarnokEngine.so), the engine bound as the proxy binds it, the proxy's
// data module on those tables, accounts and messages written into them, and the library's exports as the
// window calls them, recorded.

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/FormMainWindow.h"
#include "proxy/Pop3ServerModule.h"
#include "testsupport/TestSupport.h"

class QTreeWidget;

namespace windowtest {

class TWindowFixture {
public:
    TWindowFixture();
    ~TWindowFixture();
    TWindowFixture(const TWindowFixture&) = delete;
    TWindowFixture& operator=(const TWindowFixture&) = delete;

    proxy::TdmPop3Server& Server() { return *FServer; }
    // The install folder with its trailing separator.
    std::string InstallDirectory() const { return FInstall.Path() + "/"; }
    const testsupport::TTestUser& User() const { return FUser; }

    // An accounts row of user 1 checked by hand only; returns its ID. The account list holds it after
    // LoadAccounts.
    int32_t AddAccount(const std::string& description, const std::string& email = "me@home.example");
    // The account list made again from the table, with a fetch thread per account.
    void LoadAccounts();
    // A stored message of user 1; returns its ID.
    int32_t AddMessage(int32_t accountId, const std::string& data, const std::string& sender = "spam@junk.example",
                       const std::string& subject = "Offer", const std::string& date = "2024-05-01 10:00:00",
                       bool isSpam = false);
    // The message's spam flag; nothing when it is no longer stored.
    std::optional<bool> SpamFlag(int32_t messageId);
    // Stores a verdict with the message as a fetch run does: a TVerdictReason and the classifier's score.
    void SetVerdict(int32_t messageId, int32_t reason, int32_t score);

    // The engine loaded again, so that it reads the settings (the list service's address) as they are now.
    void RebindEngine();

    // The exports the window calls, recording each call ("CheckAll", "CheckAccount 7").
    mainwindow::TProxyExports Exports();
    std::vector<std::string> Calls;

private:
    testsupport::TTestUser FUser;
    testsupport::TTempDir FInstall;
    testsupport::TScopedEnv FOffline;
    std::unique_ptr<proxy::TdmPop3Server> FServer;
};

// The rows of a message list, each as "sender|subject|date|size".
std::vector<std::string> Rows(const QTreeWidget& list);

// Records the addresses of `schemes` that the program asks the desktop to open, instead of opening them.
class TLinkRecorder : public QObject {
    Q_OBJECT
public:
    explicit TLinkRecorder(QStringList schemes) : FSchemes(std::move(schemes)) {
        for (const QString& scheme : FSchemes) QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    ~TLinkRecorder() override {
        for (const QString& scheme : FSchemes) QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList Opened;
public slots:
    void Open(const QUrl& url) { Opened << url.toString(); }

private:
    QStringList FSchemes;
};

}  // namespace windowtest
