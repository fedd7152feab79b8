#pragma once
// What the add-in's tests share: the add-in library loaded from the build folder by file name as a program
// loads it, and a private user whose settings, tables and real engine are in place, with the add-in
// registered and a simulated mail client ready to start.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "outlook/TessaryOutlookApi.h"
#include "outlook/com/Automation.h"
#include "outlook/host/MailClient.h"
#include "outlook/host/Mapi32.h"
#include "platform/Loader.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "shared/DmodNonVisual.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace outlooktest {

using outlook::host::TRef;

// libTessaryOutlook.so of the build, loaded by file name, with its four entry points bound by name.
class TAddinLibrary {
public:
    TAddinLibrary();
    // The file as loaded (the build folder's), and as the loader resolved it.
    static std::string FileName();
    static std::string RealPath();

    com::TDllGetClassObject DllGetClassObject = nullptr;
    com::TDllCanUnloadNow DllCanUnloadNow = nullptr;
    com::TDllRegisterServer DllRegisterServer = nullptr;
    com::TDllUnregisterServer DllUnregisterServer = nullptr;

private:
    std::unique_ptr<platform::TLibrary> FLibrary;
};

// The values of one key of system.reg (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT), in file order; empty when the
// key has none or is missing. `key` is the full path ("HKEY_LOCAL_MACHINE\...").
std::vector<platform::TRegValue> KeyValues(const std::string& key);
// How many keys of system.reg lie at or below `key`.
int KeysAtOrBelow(const std::string& key);
// The full path of a key of HKEY_CLASSES_ROOT.
std::string ClassesKey(const std::string& key);

// A user after the tray program's first start, with the program folder (the InstallDirectory setting)
// holding the mail tables and a link to the build's real engine, the machine off line (the global list
// service is never asked), and the add-in registered. The mail client exists but has not started.
class TAddinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs once the settings are in place and before the add-in library is loaded, which reads the
    // settings of its bounce reply (Main / DnsServerAddress) then.
    virtual void BeforeLoading() {}

    // Writes a string value of the settings key.
    static void WriteSetting(std::string_view section, std::string_view name, std::string_view value);
    // Reads one; nothing when missing.
    static std::optional<std::string> ReadSetting(std::string_view section, std::string_view name);
    // Records a local block rule through the engine, as the user's Block command does.
    void RecordBlockRule(const std::string& sender, const std::string& domain, const std::string& subject,
                         uint16_t blockType);
    // Points InstallDirectory at a folder without the engine.
    void RemoveEngine();

    // Starts the mail client, which connects the registered add-in; fails the test when it is not connected.
    void StartMailClient();
    outlook::host::TMailClient& Client() { return *FClient; }
    outlook::host::THostApplication& App() { return FClient->Application(); }
    outlook::host::THostFolder& Inbox() { return FClient->Inbox(); }
    // The "Varnok" folder beside the Inbox; null when there is none.
    outlook::host::THostFolder* JunkFolder() { return App().Store().Subfolders().Find("Varnok"); }
    // A message as the mail client receives one.
    static outlook::host::TMessage Mail(const std::string& sender, const std::string& subject);
    // A message of `sender` with the subject "Hello" whose body is twenty lines of `words` and a line of its own.
    static outlook::host::TMessage Worded(const std::string& sender, const char* words, int serial);
    // Enough lessons of both kinds for the classifier to be trusted with a junk verdict, as the user's Block and
    // Unblock give them. REQUIRES: the test's own engine copy bound (shared::BindEngine).
    static void TrainClassifier();
    // Words of junk and good mail mixed so that the trained classifier is unsure of a Worded message of them from
    // "stranger@unknown.test" with serial 100; nothing when no mix makes it unsure. REQUIRES: as TrainClassifier,
    // after it.
    static std::optional<std::string> DoubtfulWords();
    // The whitelist file of the user's data folder.
    static std::string WhiteListFile();
    // The Extended MAPI calls since the test began.
    mapi::TMapiCallCounts MapiCalls() const;
    // The balance of Extended MAPI after the add-in's handlers: every session ended, every value given back.
    void ExpectMapiBalanced() const;
    // Where `item` is now: the name of its folder ("Inbox", "Varnok"), or "(none)".
    static std::string PlaceOf(const outlook::host::THostItem& item);
    // Whether `condition` comes true within a generous time while the event loop runs: the add-in hands its
    // rules and replies to queues of its own, which act a moment after the command or the new mail.
    static bool Eventually(const std::function<bool()>& condition);
    // The mail client and this test let go of the add-in library, whose last shut-down waits for the rules and
    // replies still on their way: whatever the add-in was to send is sent when this returns.
    void UnloadAddin();

    testsupport::TTestUser FUser;
    testsupport::TTempDir FInstall;
    testsupport::TScopedEnv FOffline{"VARNOK_CONNECTION_STATE", "offline"};
    testsupport::TScopedEnv FLocale{"LC_ALL", "C"};
    std::unique_ptr<TAddinLibrary> FLibrary;
    std::unique_ptr<outlook::host::TMailClient> FClient;
    mapi::TMapiCallCounts FMapiAtStart;
};

// Words of junk and of good mail, which the classifier learns to tell apart.
inline constexpr const char* kJunkWords = "cheap pills viagra offer limited winner casino bonus unsecured credit";
inline constexpr const char* kGoodWords = "meeting agenda project review minutes schedule draft budget quarter report";

// A test of `TBase` (a TAddinTest) in which the junk sender's domain "junk.test" has one mail exchanger on a
// loopback address, port 25, found through a DNS server of the test's own, so that bounce replies can be
// delivered and read. Skipped where port 25 cannot be bound.
template <class TBase>
class TWithJunkExchanger : public TBase {
protected:
    static constexpr const char* kExchanger = "127.0.0.10";
    void SetUp() override {
        if (!testsupport::CanBindTcp(kExchanger, shared::kSmtpPort))
            GTEST_SKIP() << "port 25 of " << kExchanger
                         << " cannot be bound here (it needs root and a free port): no reply is tested";
        TBase::SetUp();
        FSink = std::make_unique<testsupport::TSmtpSink>(kExchanger, shared::kSmtpPort);
    }
    void BeforeLoading() override {
        TBase::BeforeLoading();
        FDns = std::make_unique<testsupport::TDnsServer>(
            std::vector<std::string>{"test"}, std::vector<testsupport::TMxRecord>{{"junk.test", kExchanger, 10}},
            std::vector<testsupport::THostRecord>{});
        TBase::WriteSetting(platform::kSectionMain, "DnsServerAddress", FDns->Address());
    }

    testsupport::TFixedPortLock FPortLock;
    std::unique_ptr<testsupport::TDnsServer> FDns;
    std::unique_ptr<testsupport::TSmtpSink> FSink;
};

}  // namespace outlooktest
