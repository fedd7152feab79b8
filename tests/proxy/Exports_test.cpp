// libvarnok.so from its outside, as the tray program drives it: loaded by file name, its exports bound by name
// (also by the tray program's own binding), with the real engine in the install folder and real upstream
// servers.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "FetchTestSupport.h"
#include "engine/ListServiceServer.h"
#include "libvarnok/VarnokApi.h"
#include "platform/Loader.h"
#include "platform/Network.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "platform/TableStore.h"
#include "shared/EngineBinding.h"
#include "testsupport/Dovecot.h"
#include "tray/ProxyBinding.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::TAccountRow;
using fetchtest::TFetchWorld;
using fetchtest::TScriptedMailbox;
using fetchtest::WaitUntil;

// The proxy library with its exports bound.
class TProxyLibrary {
public:
#define VARNOK_FIELD(name, result, args) T##name##Proc name = nullptr;
    VARNOK_PROXY_EXPORTS(VARNOK_FIELD)
#undef VARNOK_FIELD

    TProxyLibrary() : FLibrary(platform::TLibrary::Load(testsupport::BuildBinDir() + kVarnokFileName)) {
        if (!FLibrary) throw std::runtime_error("libvarnok.so does not load");
        bool all = true;
#define VARNOK_BIND(name, result, args) all = FLibrary->Bind(#name, name) && all;
        VARNOK_PROXY_EXPORTS(VARNOK_BIND)
#undef VARNOK_BIND
        if (!all) throw std::runtime_error("libvarnok.so lacks an export");
    }
    // The proxy is stopped before the library goes, as the tray program does.
    ~TProxyLibrary() { StopPop3(); }

private:
    std::unique_ptr<platform::TLibrary> FLibrary;
};

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override { FWorld.SetPop3Setting("ServerPort", "0"); }

    TFetchWorld FWorld;
};

TEST_F(ExportsTest, GetAccountsListsEveryAccountUntilErased) {
    TProxyLibrary proxy;
    const std::string longDescription(90, 'd');
    std::vector<int32_t> ids;
    for (const std::string& description : {std::string("Home"), std::string("Work"), longDescription}) {
        TAccountRow row;
        row.Description = description;
        row.LocalUserName = "local-" + description;
        ids.push_back(FWorld.AddAccount(row));
    }
    ASSERT_TRUE(BoolArg(proxy.StartPop3()));
    EXPECT_TRUE(BoolArg(proxy.StartPop3())) << "a second start finds the proxy running";
    EXPECT_EQ(proxy.GetImageState(), 0);

    TAccountMenuList* list = proxy.GetAccounts();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count, 3);
    const std::string expected[] = {"Home", "Work", std::string(80, 'd')};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list->Items[i]->ID, ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(platform::FromShortString(list->Items[i]->Description), expected[i]);
    }
    proxy.EraseAccounts();
    proxy.EraseAccounts();  // nothing left to free
    proxy.StopPop3();
    proxy.StopPop3();  // stopped already: nothing happens
}

TEST_F(ExportsTest, SuspendGatesOnlyTheTwoCheckExports) {
    TScriptedMailbox upstream;
    int32_t id = FWorld.AddStartUpAccount(upstream.Port());
    TProxyLibrary proxy;

    proxy.Suspend(1);
    EXPECT_TRUE(BoolArg(proxy.GetSuspendState()));
    ASSERT_TRUE(BoolArg(proxy.StartPop3()));
    // The start-up check goes on while suspended.
    ASSERT_TRUE(WaitUntil([&] { return upstream.Connections() == 1; }));

    proxy.CheckAll();
    proxy.CheckAccount(id);
    // A request would be taken up within a quarter of a second; none comes.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(upstream.Connections(), 1);

    proxy.Suspend(0x100);  // only the low byte counts
    EXPECT_FALSE(BoolArg(proxy.GetSuspendState()));
    proxy.CheckAccount(id + 100);
    proxy.CheckAccount(id);
    EXPECT_TRUE(WaitUntil([&] { return upstream.Connections() == 2; }));
    proxy.CheckAll();
    EXPECT_TRUE(WaitUntil([&] { return upstream.Connections() == 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(upstream.Connections(), 3);
}

TEST_F(ExportsTest, StopPop3DuringARunCutsItAndLosesNothing) {
    fetchtest::THeldMailbox upstream;
    FWorld.AddStartUpAccount(upstream.Port());
    TProxyLibrary proxy;
    ASSERT_TRUE(BoolArg(proxy.StartPop3()));
    ASSERT_TRUE(upstream.WaitUntilHeld());

    // The server holds its answer for 30 s: the stop cuts the run instead of waiting for it.
    auto stopped = std::async(std::launch::async, [&] { proxy.StopPop3(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "StopPop3 waited for the server";
    upstream.Release();
    stopped.wait();
    // The run ended without QUIT: the message is still upstream, for the next start.
    EXPECT_TRUE(FWorld.StoredMessages().empty());
    EXPECT_EQ(upstream.Mailbox().Messages().size(), 1u);
}

TEST_F(ExportsTest, StopPop3WhileTheEngineWaitsOnTheListServiceReturnsAndStoresNothingUnjudged) {
    enginetest::TListServiceServer service(
        [](const enginetest::TRecordedRequest&) { return enginetest::TAnswer{.Silent = true}; });
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ListServiceBaseUrl", service.BaseUrl());
    testsupport::TScopedEnv online(platform::kConnectionStateVariable, "online");
    TScriptedMailbox upstream({MakeMail("a@good.example", "Hello", "hello@good.example")});
    FWorld.AddStartUpAccount(upstream.Port());
    TProxyLibrary proxy;
    ASSERT_TRUE(BoolArg(proxy.StartPop3()));
    ASSERT_TRUE(WaitUntil([&] { return service.Requests().size() == 1; }));

    // The service never answers (its request would time out after 30 s): the stop cuts the wait.
    auto stopped = std::async(std::launch::async, [&] { proxy.StopPop3(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "StopPop3 waited for the list service";
    stopped.wait();
    // The message was read but never judged: it is not stored as good mail, and stays upstream.
    EXPECT_TRUE(FWorld.StoredMessages().empty());
    EXPECT_EQ(upstream.Messages().size(), 1u);
}

TEST_F(ExportsTest, InactiveFilteringStoresSpamAsNormalMail) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    FWorld.BlockSender("offers@junk.example");
    // The library binds the engine of its own; this process's binding is not needed any more.
    shared::UnbindEngine();
    const std::string good = MakeMail("a@good.example", "Hello", "good@good.example");
    const std::string junk = MakeMail("offers@junk.example", "Cheap", "junk@junk.example");
    struct TCase {
        const char* Active;
        std::vector<std::string> Stored;
    } cases[] = {{"1", {good}}, {"0", {good, junk}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string("Active ") + c.Active);
        platform::TDatabase(FWorld.MailDirectory(), platform::kMailDatabaseFileName)
            .Execute("delete from accounts; delete from messages");
        FWorld.SetPop3Setting("Active", c.Active);
        FWorld.SetPop3Setting("HandleSpam", "3");
        testsupport::TDovecot dovecot;
        dovecot.AddMessage(good);
        dovecot.AddMessage(junk);
        FWorld.AddStartUpAccount(dovecot.Port());
        TProxyLibrary proxy;
        ASSERT_TRUE(BoolArg(proxy.StartPop3()));
        ASSERT_TRUE(WaitUntil([&] { return dovecot.Messages().empty(); }));
        proxy.StopPop3();
        std::vector<std::string> stored;
        for (const fetchtest::TStoredMessage& message : FWorld.StoredMessages()) {
            EXPECT_FALSE(message.IsSpam);
            stored.push_back(message.Data);
        }
        EXPECT_EQ(stored, c.Stored);
    }
}

TEST_F(ExportsTest, GetFetchFailureTellsWhyEachAccountsLastFetchFailedUntilItsNextGoodFetch) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    // Two accounts of a mail server that is not running yet, one of them with a wrong password.
    testsupport::TDovecot::TOptions options;
    options.Port = testsupport::FreePort();
    TAccountRow row;
    row.Port = options.Port;
    const int32_t late = FWorld.AddAccount(row);
    row.Password = "wrongpass";
    const int32_t wrong = FWorld.AddAccount(row);

    // The proxy library as the tray program loads and asks it.
    tray::TProxyBinding proxy;
    ASSERT_TRUE(proxy.Load(testsupport::BuildBinDir()));
    EXPECT_EQ(proxy.FetchFailure(late), "") << "no fetch has ended yet";
    proxy.CheckAccount(late);
    std::string reason;
    ASSERT_TRUE(WaitUntil([&] { return !(reason = proxy.FetchFailure(late)).empty(); }));
    EXPECT_TRUE(reason.starts_with("cannot connect to 127.0.0.1")) << reason;
    EXPECT_EQ(proxy.FetchFailure(wrong), "") << "an account that was not fetched has no reason";

    testsupport::TDovecot dovecot(options);
    const std::string kRefusedLogin =
        "the server refused the user name or password: check them in the account's properties (the server said "
        "\"-ERR [AUTH] Authentication failed.\")";
    const std::string mail = MakeMail("a@good.example", "Hello", "good@good.example");
    dovecot.AddMessage(mail);
    proxy.CheckAccount(wrong);
    ASSERT_TRUE(WaitUntil([&] { return !proxy.FetchFailure(wrong).empty(); }));
    EXPECT_EQ(proxy.FetchFailure(wrong), kRefusedLogin);
    EXPECT_TRUE(proxy.FetchFailure(late).starts_with("cannot connect")) << "a failure stays";

    // The server is there now: the account's good fetch clears its reason, and only its own.
    proxy.CheckAccount(late);
    EXPECT_TRUE(WaitUntil([&] { return proxy.FetchFailure(late).empty(); })) << proxy.FetchFailure(late);
    EXPECT_TRUE(dovecot.Messages().empty());
    EXPECT_EQ(proxy.FetchFailure(wrong), kRefusedLogin);
    ASSERT_EQ(FWorld.StoredMessages().size(), 1u);
    EXPECT_EQ(FWorld.StoredMessages()[0].Data, mail);
}

TEST_F(ExportsTest, ATakenPortFailsTheStart) {
    TScriptedMailbox holder;  // listens on a port of its own
    FWorld.SetPop3Setting("ServerPort", std::to_string(holder.Port()));
    TProxyLibrary proxy;
    EXPECT_FALSE(BoolArg(proxy.StartPop3()));
    proxy.CheckAll();  // the proxy is not running: nothing happens
    TAccountMenuList* list = proxy.GetAccounts();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count, 0);
    proxy.EraseAccounts();
}

}  // namespace
