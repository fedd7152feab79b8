// The proxy's control on a virtual clock: the check schedules of the accounts, the check requests, the
// start-up check and the connection watch. Every fetch goes to a scripted mailbox that notes which upstream
// user checked it and when (on the virtual clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "FetchTestSupport.h"
#include "platform/Network.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/Pop3ServerModule.h"
#include "testsupport/VirtualClock.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::TAccountRow;
using fetchtest::TFetchWorld;
using fetchtest::TMailboxFaults;
using fetchtest::TScriptedMailbox;
using fetchtest::WaitUntil;
using platform::TClockTime;
using testsupport::LocalClockTime;
using testsupport::TScopedEnv;
using testsupport::TVirtualClock;

// Central European time with its summer time rule, without the time zone files: summer time begins on
// 2024-03-31 at 02:00 (that day has 23 hours) and ends on 2024-10-27 at 03:00.
constexpr const char* kTimeZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// One fetch that reached the mailbox: the upstream user and the virtual time.
struct TCheck {
    std::string User;
    TClockTime At;
    bool operator==(const TCheck&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TCheck& check) {
    return out << check.User << " at " << platform::FormatStoredDateTime(check.At);
}

// The time zone for the scope; the C library reads it again on the way in and out.
class TScopedTimeZone {
public:
    explicit TScopedTimeZone(const char* zone) : FEnv(std::make_unique<TScopedEnv>("TZ", zone)) { tzset(); }
    ~TScopedTimeZone() {
        FEnv.reset();
        tzset();
    }

private:
    std::unique_ptr<TScopedEnv> FEnv;
};

// The machine's connection state as the engine sees it. The world restores the variable at its end.
void SetConnectionState(const char* state) { setenv(platform::kConnectionStateVariable, state, 1); }

class ProxyControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        FWorld.SetPop3Setting("ServerPort", "0");
        TMailboxFaults faults;
        faults.BeforeAnswer = [this](const std::string& command) {
            std::scoped_lock lock(FLock);
            if (command.rfind("USER ", 0) == 0) FUser = command.substr(5);
            if (command == "STAT") FChecks.push_back({FUser, FClock->Now()});
        };
        FUpstream.SetFaults(faults);
    }
    void TearDown() override { Stop(); }

    // Stops the proxy: the clock lets every thread go so that they notice their stop request.
    void Stop() {
        if (FClock) FClock->FreeRun();
        if (FModule) FModule->StopProxy();
        FModule.reset();
    }
    // Stops the proxy and forgets its accounts and checks, for the next case of a table.
    void StartAfresh() {
        Stop();
        platform::TDatabase(FWorld.MailDirectory(), platform::kMailDatabaseFileName).Execute("delete from accounts");
        std::scoped_lock lock(FLock);
        FChecks.clear();
    }

    // An account of the mailbox whose upstream user name is `user`.
    int32_t AddAccount(const std::string& user, TAccountRow row) {
        row.Port = FUpstream.Port();
        row.UserName = user;
        row.LocalUserName = "local-" + user;
        return FWorld.AddAccount(row);
    }
    // Starts the proxy at `start` on the virtual clock.
    void Start(TClockTime start) {
        FClock = std::make_unique<TVirtualClock>(start);
        FModule = std::make_unique<proxy::TdmPop3Server>();
        FModule->SetClock(*FClock);
        FModule->StartProxy();
    }
    std::vector<TCheck> Checks() {
        std::scoped_lock lock(FLock);
        return FChecks;
    }
    // Moves the clock up to `due` and expects `user`'s check there, not a millisecond earlier; `expected`
    // holds the checks so far and gains this one.
    void ExpectCheckAt(const std::string& user, TClockTime due, std::vector<TCheck>& expected, int sleepers) {
        FClock->JumpTo(due - 2s, sleepers);
        FClock->AdvanceTo(due - 1ms, sleepers);
        EXPECT_EQ(Checks(), expected) << "a check before " << platform::FormatStoredDateTime(due);
        FClock->AdvanceTo(due, sleepers);
        expected.push_back({user, due});
        EXPECT_EQ(Checks(), expected);
    }

    TScopedTimeZone FTimeZone{kTimeZone};
    TFetchWorld FWorld;
    TScriptedMailbox FUpstream;
    std::unique_ptr<TVirtualClock> FClock;
    std::unique_ptr<proxy::TdmPop3Server> FModule;
    std::mutex FLock;
    std::string FUser;            // guarded by FLock
    std::vector<TCheck> FChecks;  // guarded by FLock
};

// The fetch threads of the accounts and the connection watch all sleep on the clock.
constexpr int kOneAccount = 2;
constexpr int kTwoAccounts = 3;

TEST_F(ProxyControlTest, IntervalsCountFromTheStart) {
    struct TCase {
        const char* Label;
        uint16_t ChkType;
        int Minutes, Hours;
        std::chrono::milliseconds Period;
    } cases[] = {
        {"every five minutes", 0, 5, 2, 5min},
        {"every two hours", 1, 5, 2, 2h},
        // A row made by other means without an interval must not fetch without a pause.
        {"no interval stored", 0, 0, 0, 1min},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        StartAfresh();
        TAccountRow row;
        row.ChkType = c.ChkType;
        row.ChkIntervalMinutes = c.Minutes;
        row.ChkIntervalHour = c.Hours;
        AddAccount(c.Label, row);
        const TClockTime start = LocalClockTime(2024, 5, 14, 9, 0);
        Start(start);
        std::vector<TCheck> expected;
        for (int period = 1; period <= 3; ++period)
            ExpectCheckAt(c.Label, start + period * c.Period, expected, kOneAccount);
    }
}

TEST_F(ProxyControlTest, DailyAtHalfPastSevenFromBeforeAndAfterThatTime) {
    struct TCase {
        const char* Label;
        int StartHour;
        int FirstDay;  // of March 2024
    } cases[] = {{"started at 06:00", 6, 30}, {"started at 08:00", 8, 31}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        StartAfresh();
        TAccountRow row;
        row.ChkType = 2;
        // 07:30 of some day long ago: only the time of day counts.
        row.ChkDailyAt = 45000 + 0.3125;
        AddAccount("daily", row);
        Start(LocalClockTime(2024, 3, 30, c.StartHour, 0));
        std::vector<TCheck> expected;
        // Three days in a row at 07:30 local time, across the night summer time begins.
        for (int day = c.FirstDay; day < c.FirstDay + 3; ++day) {
            TClockTime due = day <= 31 ? LocalClockTime(2024, 3, day, 7, 30) : LocalClockTime(2024, 4, day - 31, 7, 30);
            ExpectCheckAt("daily", due, expected, kOneAccount);
        }
    }
}

TEST_F(ProxyControlTest, DailyCatchesUpMissedDaysOneByOne) {
    TAccountRow row;
    row.ChkType = 2;
    row.ChkDailyAt = 0.3125;
    AddAccount("daily", row);
    Start(LocalClockTime(2024, 5, 10, 6, 0));
    // The machine sleeps from Friday morning to Monday noon.
    const TClockTime monday = LocalClockTime(2024, 5, 13, 12, 0);
    FClock->JumpTo(monday, kOneAccount);
    std::vector<TCheck> expected(4, TCheck{"daily", monday});
    EXPECT_EQ(Checks(), expected) << "Friday, Saturday, Sunday and Monday, each once";
    ExpectCheckAt("daily", LocalClockTime(2024, 5, 14, 7, 30), expected, kOneAccount);
}

TEST_F(ProxyControlTest, CheckRequestsStartARunAtOnceAndMoveNoSchedule) {
    TAccountRow interval;
    interval.ChkType = 0;
    interval.ChkIntervalMinutes = 5;
    int32_t intervalId = AddAccount("interval", interval);
    AddAccount("manual", TAccountRow{});
    const TClockTime start = LocalClockTime(2024, 5, 14, 9, 0);
    Start(start);

    // A manual account is never fetched of its own accord.
    FClock->AdvanceTo(start + 2min, kTwoAccounts);
    EXPECT_TRUE(Checks().empty());

    FModule->CheckAccountById(intervalId);
    FModule->CheckAccountById(intervalId + 100);  // no such account: nothing happens
    // The request wakes the sleeping thread: its run is over before the time moves on.
    FClock->WaitForSleepers(kTwoAccounts);
    std::vector<TCheck> expected{{"interval", start + 2min}};
    EXPECT_EQ(Checks(), expected);

    // The scheduled check stays five minutes after the start.
    FClock->AdvanceTo(start + 5min - 1ms, kTwoAccounts);
    EXPECT_EQ(Checks(), expected);
    FClock->AdvanceTo(start + 5min, kTwoAccounts);
    expected.push_back({"interval", start + 5min});
    EXPECT_EQ(Checks(), expected);

    FModule->CheckAllAccounts();
    FClock->WaitForSleepers(kTwoAccounts);
    std::vector<TCheck> checks = Checks();
    ASSERT_EQ(checks.size(), 4u);
    std::sort(checks.begin() + 2, checks.end(), [](const TCheck& a, const TCheck& b) { return a.User < b.User; });
    EXPECT_EQ(checks[2], (TCheck{"interval", start + 5min}));
    EXPECT_EQ(checks[3], (TCheck{"manual", start + 5min}));

    FClock->JumpTo(start + 9min, kTwoAccounts);
    FClock->AdvanceTo(start + 10min, kTwoAccounts);
    EXPECT_EQ(Checks().size(), 5u);
    EXPECT_EQ(Checks().back(), (TCheck{"interval", start + 10min}));
}

TEST_F(ProxyControlTest, IdleAccountsSleepUntilTheirCheckIsDue) {
    TAccountRow interval;
    interval.ChkType = 0;
    interval.ChkIntervalMinutes = 5;
    AddAccount("interval", interval);
    AddAccount("manual", TAccountRow{});
    const TClockTime start = LocalClockTime(2024, 5, 14, 9, 0);
    Start(start);
    FClock->WaitForSleepers(kTwoAccounts);
    const int asleep = FClock->Sleeps();

    // Nothing wakes the fetch threads before the interval's check: the only sleeps begun are the connection
    // watch's, once a minute.
    FClock->AdvanceTo(start + 5min - 1ms, kTwoAccounts);
    EXPECT_EQ(FClock->Sleeps() - asleep, 4);
    EXPECT_TRUE(Checks().empty());
    FClock->AdvanceTo(start + 5min, kTwoAccounts);
    EXPECT_EQ(Checks(), (std::vector<TCheck>{{"interval", start + 5min}}));
}

TEST_F(ProxyControlTest, OnlyTheThreadsOfTheStartCheckAtStartUp) {
    TAccountRow row;
    row.ChkOnStartUp = true;
    AddAccount("startup", row);
    AddAccount("quiet", TAccountRow{});
    const TClockTime start = LocalClockTime(2024, 5, 14, 9, 0);
    Start(start);
    FClock->WaitForSleepers(kTwoAccounts);
    EXPECT_EQ(Checks(), (std::vector<TCheck>{{"startup", start}}));

    // An account change makes the threads again; they do not check at start-up.
    FModule->ReleaseAccounts();
    FModule->LoadAccounts(1);
    FClock->AdvanceTo(start + 1min, kTwoAccounts);
    EXPECT_EQ(Checks().size(), 1u);
}

TEST_F(ProxyControlTest, TheConnectionWatchChecksWhenTheMachineComesOnLine) {
    TAccountRow row;
    row.ChkOnConnect = true;
    AddAccount("on-connect", row);
    AddAccount("quiet", TAccountRow{});
    ASSERT_TRUE(FWorld.BindEngine());
    // The engine's HasConnection answers from the machine's state, which the test decides. The variable is
    // changed only while every thread sleeps on the clock.
    SetConnectionState("online");
    const TClockTime start = LocalClockTime(2024, 5, 14, 9, 0);
    Start(start);

    // The first tick, a minute after the start, finds the machine on line already.
    FClock->AdvanceTo(start + 60s - 1ms, kTwoAccounts);
    EXPECT_TRUE(Checks().empty());
    FClock->AdvanceTo(start + 60s + 250ms, kTwoAccounts);
    ASSERT_EQ(Checks().size(), 1u);
    EXPECT_EQ(Checks()[0].User, "on-connect");

    // Staying on line checks nothing more.
    FClock->AdvanceTo(start + 3min + 250ms, kTwoAccounts);
    EXPECT_EQ(Checks().size(), 1u);

    // Off line at the fourth tick, on line again at the fifth.
    SetConnectionState("offline");
    FClock->AdvanceTo(start + 4min + 250ms, kTwoAccounts);
    SetConnectionState("online");
    FClock->AdvanceTo(start + 5min - 1ms, kTwoAccounts);
    EXPECT_EQ(Checks().size(), 1u);
    FClock->AdvanceTo(start + 5min + 250ms, kTwoAccounts);
    ASSERT_EQ(Checks().size(), 2u);
    EXPECT_EQ(Checks()[1].User, "on-connect");
    EXPECT_LE(Checks()[1].At, start + 5min + 250ms);
}

TEST_F(ProxyControlTest, ProxySettingsComeFromTheSettingsKey) {
    struct TCase {
        const char* Label;
        std::function<void()> Arrange;
        uint16_t HandleSpam;
        std::string SubjectPrefix;
        bool Active;
    } cases[] = {
        {"as written", [&] { FWorld.SetPop3Setting("SubjectPrefix", "[spam]"); }, proxy::hsLocalDelete, "[spam]", true},
        {"inactive", [&] { FWorld.SetPop3Setting("Active", "0"); }, proxy::hsDoNothing, "JUNKMAIL:", false},
        {"no Pop3 section: the defaults",
         [] { platform::TRegistry().DeleteKey(platform::SettingsSectionPath(platform::kSectionPop3)); },
         proxy::hsLocalDelete, "JUNKMAIL:", true},
        {"no settings key: nothing is read", [] { platform::TRegistry().DeleteKey(platform::kSettingsKey); },
         proxy::hsDoNothing, "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        FWorld.SetPop3Setting("HandleSpam", "2");
        FWorld.SetPop3Setting("Active", "1");
        FWorld.SetPop3Setting("SubjectPrefix", "JUNKMAIL:");
        // The module opens its tables by the settings before they change.
        proxy::TdmPop3Server module;
        c.Arrange();
        module.ReadProxySettings();
        EXPECT_EQ(module.Settings.HandleSpam, c.HandleSpam);
        EXPECT_EQ(module.Settings.SubjectPrefix, c.SubjectPrefix);
        EXPECT_EQ(module.Settings.Active, c.Active);
    }
}

TEST_F(ProxyControlTest, TheSizeLimitOfAFetchedMessage) {
    struct TCase {
        const char* Setting;  // null: not written
        int64_t Limit;
    } cases[] = {
        {nullptr, proxy::kDefaultMaxMessageSize},      {"1048576", 1048576},
        {"0", proxy::kDefaultMaxMessageSize},          {"-5", proxy::kDefaultMaxMessageSize},
        {"2000000000", proxy::kLargestMaxMessageSize},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Setting ? c.Setting : "unset");
        platform::TRegistry key;
        ASSERT_TRUE(key.OpenKey(platform::SettingsSectionPath(platform::kSectionPop3), true));
        key.DeleteValue("MaxMessageSize");
        key.CloseKey();
        if (c.Setting) FWorld.SetPop3Setting("MaxMessageSize", c.Setting);
        proxy::TdmPop3Server module;
        module.ReadProxySettings();
        EXPECT_EQ(module.Settings.MaxMessageSize, c.Limit);
    }
}

TEST_F(ProxyControlTest, OneRunPerAccountAlsoAcrossAnAccountChange) {
    fetchtest::THeldMailbox held;
    FWorld.AddStartUpAccount(held.Port());
    FModule = std::make_unique<proxy::TdmPop3Server>();
    FModule->StartProxy();
    ASSERT_TRUE(held.WaitUntilHeld());

    // The account changes during the run: its thread is released and a new one made, which is asked to check.
    FModule->ReleaseAccounts();
    FModule->LoadAccounts(1);
    FModule->CheckAllAccounts();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(held.Mailbox().Connections(), 1) << "a second run of the account began beside the first";
    held.Release();
    // The new thread's run follows once the first has ended.
    EXPECT_TRUE(WaitUntil([&] { return held.Mailbox().Connections() == 2; }));
    EXPECT_EQ(FWorld.StoredMessages().size(), 1u);
    EXPECT_TRUE(held.Mailbox().Messages().empty());
}

TEST_F(ProxyControlTest, StopCutsTheRunsOfThreadsReleasedByAnAccountChange) {
    fetchtest::THeldMailbox held;
    FWorld.AddStartUpAccount(held.Port());
    FModule = std::make_unique<proxy::TdmPop3Server>();
    FModule->StartProxy();
    ASSERT_TRUE(held.WaitUntilHeld());
    FModule->ReleaseAccounts();
    FModule->LoadAccounts(1);

    // The server holds its answer for 30 s; the stop does not wait for it.
    auto stopped = std::async(std::launch::async, [&] { FModule->StopProxy(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the server";
    held.Release();
    stopped.wait();
    // The cut run ended without QUIT: the message is still upstream, nothing is lost.
    EXPECT_TRUE(FWorld.StoredMessages().empty());
    EXPECT_EQ(held.Mailbox().Messages().size(), 1u);
}

}  // namespace
