// The proxy's control: its start and stop, the accounts with their fetch threads, the check requests and
// the connection watch.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/Beep.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/Text.h"
#include "proxy/AccountStore.h"
#include "proxy/ImapWatcher.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EngineBinding.h"

namespace proxy {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultSubjectPrefix = "JUNKMAIL:";
// The shortest interval of a schedule: a row made by other means without an interval (0) would otherwise
// fetch its server without a pause.
constexpr int64_t kShortestIntervalMs = 60000;

// `count` units of `unitMs`, at least the shortest interval, at most what the thread's field holds.
int32_t IntervalOf(int32_t count, int64_t unitMs) {
    return static_cast<int32_t>(std::clamp<int64_t>(count * unitMs, kShortestIntervalMs, INT32_MAX));
}

// Today at the time of day of `dailyAt` (a fraction of a day), or tomorrow when that moment is past.
platform::TClockTime NextDailyCheck(double dailyAt, platform::TClockTime now) {
    double fraction = dailyAt - static_cast<double>(static_cast<int64_t>(dailyAt));
    if (fraction < 0) fraction += 1;
    auto secondsOfDay = static_cast<int>(fraction * 86400.0 + 0.5) % 86400;
    std::tm local = platform::LocalTime(now);
    local.tm_hour = secondsOfDay / 3600;
    local.tm_min = secondsOfDay / 60 % 60;
    local.tm_sec = secondsOfDay % 60;
    platform::TClockTime next = platform::FromLocalTime(local);
    if (next <= now) {
        ++local.tm_mday;
        next = platform::FromLocalTime(local);
    }
    return next;
}

}  // namespace

void TdmPop3Server::ReadProxySettings() {
    using platform::TSettingsSection;
    // Without the settings key nothing is read; a key without the Pop3 section gives the defaults.
    if (!platform::TRegistry().KeyExists(platform::kSettingsKey)) return;
    TSettingsSection pop3 = TSettingsSection::ForReading(platform::kSectionPop3);
    TSettingsSection main = TSettingsSection::ForReading(platform::kSectionMain);
    Settings.IconReset = pop3.ReadBool("IconReset", true);
    Settings.AutoSendError = main.ReadBool("AutoSendError", false);
    Settings.SubjectPrefix = pop3.ReadText("SubjectPrefix", kDefaultSubjectPrefix);
    Settings.IconState = pop3.ReadInteger("IconState", 1);
    Settings.FilterActive = pop3.ReadInteger("FilterActive", 15);
    Settings.DefaultBlock = pop3.ReadInteger("DefaultBlock", 5);
    Settings.HandleSpam = static_cast<uint16_t>(pop3.ReadInteger("HandleSpam", hsLocalDelete));
    Settings.Active = pop3.ReadBool("Active", true);
    if (!Settings.Active) Settings.HandleSpam = hsDoNothing;
    // A limit of nothing (or less) would leave every message on the server: such a value counts as unset.
    int64_t maxMessageSize = pop3.ReadInteger("MaxMessageSize", 0);
    Settings.MaxMessageSize =
        maxMessageSize > 0 ? std::min(maxMessageSize, kLargestMaxMessageSize) : kDefaultMaxMessageSize;
}

void TdmPop3Server::StartProxy() {
    ReadProxySettings();
    TessaryPop3Server.Start(ReadListenSettings());
    CurrentUserId = 1;
    PurgeDeletedMessages();
    LoadAccounts(CurrentUserId);
    try {
        FControl = std::make_unique<platform::TControlServer>(
            platform::ControlSocketPath(), [this](const std::string& request) { return ControlRequest(request); });
    } catch (const std::exception& error) {
        // The proxy works without: the command line's changes then count from the next start.
        platform::Say(std::string("the command line cannot reach this proxy: ") + error.what());
    }
    FWatchStop = false;
    FConnectionWatch = std::thread([this] {
        while (!FWatchStop) {
            platform::TClockTime due = FClock->Now() + kCheckConnectInterval;
            while (!FWatchStop && FClock->Now() < due) FClock->SleepUntil(due, FWatchWakeup);
            if (FWatchStop) break;
            tmrCheckConnectTimer();
            if (FClock->Now() >= FNextPurgeAt) PurgeDeletedMessages();
        }
    });
}

void TdmPop3Server::StopProxy() {
    // No reload starts after this, and none is in progress.
    FControl.reset();
    std::scoped_lock lock(FControlLock);
    ReleaseAccounts();
    FWatchStop = true;
    FWatchWakeup.Ring();
    if (FConnectionWatch.joinable()) FConnectionWatch.join();
    // A run in progress is cut rather than waited for: a server that trickles or says nothing would hold the
    // stop for as long as it likes. The cut run ends without QUIT, so its server keeps every message.
    for (const std::unique_ptr<TPop3ReadThread>& thread : FThreads) thread->Abort();
    // A watch is cut as a run is: what it judged and did not move yet is judged again at the next start.
    for (const std::unique_ptr<TImapWatcher>& watcher : FWatchers) watcher->Stop();
    FWatchers.clear();
    // A run whose judge waits on the global list service is cut as well; the cut runs store nothing of it.
    shared::EngineCancelRequests();
    FThreads.clear();
    TessaryPop3Server.Stop();
}

void TdmPop3Server::LoadAccounts(int32_t UserId) {
    {
        std::scoped_lock listLock(AccountList.Lock);
        std::scoped_lock databaseLock(DatabaseLock);
        for (AccountRecord& record : ReadAccounts(FDatabase, UserId))
            AccountList.Items.push_back(std::make_unique<AccountRecord>(std::move(record)));
    }
    StartAccountThreads();
}

std::unique_ptr<TPop3ReadThread> TdmPop3Server::MakeFetchThread(const AccountRecord& record) {
    auto thread = std::make_unique<TPop3ReadThread>(*this, *FClock);
    thread->AccountId = record.ID;
    thread->Description = record.Description;
    thread->SpamAction = Settings.HandleSpam;
    thread->SubjectPrefix = Settings.SubjectPrefix;
    thread->MaxMessageSize = Settings.MaxMessageSize;
    switch (record.ChkType) {
        case ctEveryMinutes:
            thread->ScheduleMode = smInterval;
            thread->IntervalMs = IntervalOf(record.ChkIntervalMinutes, 60000);
            break;
        case ctEveryHours:
            thread->ScheduleMode = smInterval;
            thread->IntervalMs = IntervalOf(record.ChkIntervalHour, 3600000);
            break;
        case ctDailyAt:
            thread->ScheduleMode = smDaily;
            thread->NextCheckAt = NextDailyCheck(record.ChkDailyAt, FClock->Now());
            break;
        default:
            thread->ScheduleMode = smManual;
            break;
    }
    thread->UseApop = false;
    thread->Host = record.Pop3ServerName;
    thread->Password = record.Pop3Password;
    thread->PasswordLost = record.Pop3PasswordLost;
    thread->Port = record.Pop3Port;
    thread->UserName = record.Pop3UserName;
    thread->TimeoutSeconds = record.Pop3Timeout;
    thread->DialEntry = (record.ConnectionType == 1 && record.DialUpAutoConnect) ? record.DialUpConnection : "";
    thread->LastCheckAt = FClock->Now();
    return thread;
}

std::unique_ptr<TImapWatcher> TdmPop3Server::MakeImapWatcher(const AccountRecord& record, const TImapAccount& account) {
    auto watcher = std::make_unique<TImapWatcher>(*this, *FClock);
    watcher->AccountId = record.ID;
    watcher->Host = record.Pop3ServerName;
    watcher->Port = record.Pop3Port;
    watcher->UserName = record.Pop3UserName;
    watcher->Password = record.Pop3Password;
    watcher->TimeoutSeconds = record.Pop3Timeout;
    watcher->MaxMessageSize = Settings.MaxMessageSize;
    watcher->PollInterval =
        std::chrono::milliseconds(record.ChkType == ctEveryHours ? IntervalOf(record.ChkIntervalHour, 3600000)
                                                                 : IntervalOf(record.ChkIntervalMinutes, 60000));
    watcher->Account = account;
    return watcher;
}

void TdmPop3Server::StartAccountThreads() {
    // Threads that have ended since the last account change are done with.
    std::erase_if(FThreads, [](const std::unique_ptr<TPop3ReadThread>& thread) { return thread->Finished(); });
    {
        std::scoped_lock lock(AccountList.Lock);
        for (const std::unique_ptr<AccountRecord>& record : AccountList.Items) {
            std::optional<TImapAccount> imap;
            {
                std::scoped_lock databaseLock(DatabaseLock);
                imap = ReadImapAccount(FDatabase, record->ID);
            }
            if (imap) {
                std::unique_ptr<TImapWatcher> watcher = MakeImapWatcher(*record, *imap);
                watcher->Start();
                FWatchers.push_back(std::move(watcher));
                continue;
            }
            std::unique_ptr<TPop3ReadThread> thread = MakeFetchThread(*record);
            record->Thread = thread.get();
            if (record->ChkOnStartUp && StartingUp) thread->Check();
            thread->Resume();
            FThreads.push_back(std::move(thread));
        }
    }
    StartingUp = false;
}

void TdmPop3Server::ReloadAccounts() {
    std::scoped_lock lock(FControlLock);
    ReleaseAccounts();
    LoadAccounts(CurrentUserId);
}

void TdmPop3Server::ReleaseAccounts() {
    // A watch holds no run to finish: it is stopped here, its connection cut.
    for (const std::unique_ptr<TImapWatcher>& watcher : FWatchers) watcher->Stop();
    FWatchers.clear();
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->Thread != nullptr) record->Thread->Terminate();
    AccountList.Items.clear();
}

std::string TdmPop3Server::ControlRequest(const std::string& request) {
    if (request == "hello") return std::string("ok ") + program_invocation_short_name + " " + std::to_string(getpid());
    if (request == "accounts-changed") {
        ReloadAccounts();
        NoteChangedElsewhere();
        return "ok";
    }
    if (request == "changed") {
        NoteChangedElsewhere();
        return "ok";
    }
    if (request == "check all") {
        CheckAllAccounts();
        return "ok";
    }
    if (request.starts_with("check ")) {
        const std::string number = request.substr(6);
        int32_t id = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
        if (error != std::errc() || end != number.data() + number.size()) return "error bad account number";
        std::scoped_lock lock(AccountList.Lock);
        for (const std::unique_ptr<AccountRecord>& record : AccountList.Items) {
            if (record->ID != id) continue;
            if (record->Thread != nullptr) {
                // Also while Suspend All is on: this is the user's own request for this account.
                record->Thread->Check();
                return "ok";
            }
            // An IMAP account is watched all the time: its new mail is judged as it arrives.
            std::scoped_lock databaseLock(DatabaseLock);
            if (ReadImapAccount(FDatabase, id)) return "ok watched";
        }
        return "error no account " + number;
    }
    return "error unknown request";
}

void TdmPop3Server::NoteFetchEnded(int32_t accountId, const std::string& failure) {
    try {
        std::scoped_lock lock(DatabaseLock);
        NoteAccountStatus(FDatabase, accountId, platform::FormatStoredDateTime(FClock->Now()), failure);
    } catch (...) {
        // The status is a convenience for others; the fetch has done its work.
    }
}

void TdmPop3Server::CheckAllAccounts() {
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->Thread != nullptr) record->Thread->Check();
}

void TdmPop3Server::CheckAccountById(int32_t ID) {
    std::scoped_lock lock(AccountList.Lock);
    auto record = std::find_if(AccountList.Items.begin(), AccountList.Items.end(),
                               [&](const std::unique_ptr<AccountRecord>& r) { return r->ID == ID; });
    if (record != AccountList.Items.end() && (*record)->Thread != nullptr) (*record)->Thread->Check();
}

void TdmPop3Server::CheckOnConnectAccounts() {
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->ChkOnConnect && record->Thread != nullptr) record->Thread->Check();
}

void TdmPop3Server::PurgeDeletedMessages() {
    FNextPurgeAt = FClock->Now() + kPurgeInterval;
    try {
        PurgeDeleted();
    } catch (...) {
        // Tables that cannot be written now are purged at the next turn; the deleted mail waits unseen.
    }
}

void TdmPop3Server::tmrCheckConnectTimer() {
    try {
        bool connected = shared::EngineHasConnection();
        if (!WasConnected && connected) CheckOnConnectAccounts();
        WasConnected = connected;
    } catch (...) {
        // The watch goes on at its next tick.
    }
}

}  // namespace proxy
