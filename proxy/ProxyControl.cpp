// The proxy's control: its start and stop, the accounts with their fetch threads, the check requests and
// the connection watch.

#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/Registry.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/Text.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EngineBinding.h"

namespace proxy {

namespace {

using namespace std::chrono_literals;

// How often the connection watch looks at its stop request while it waits for its next tick.
constexpr std::chrono::milliseconds kWatchStep{250};
constexpr const char* kDefaultSubjectPrefix = "JUNKMAIL:";
// The shortest interval of a schedule: a row made by other means without an interval (0) would otherwise
// fetch its server without a pause.
constexpr int64_t kShortestIntervalMs = 60000;

// `count` units of `unitMs`, at least the shortest interval, at most what the thread's field holds.
int32_t IntervalOf(int32_t count, int64_t unitMs) {
    return static_cast<int32_t>(std::clamp<int64_t>(count * unitMs, kShortestIntervalMs, INT32_MAX));
}

// The check schedule codes of accounts.ChkType.
enum TCheckType : uint16_t { ctEveryMinutes = 0, ctEveryHours = 1, ctDailyAt = 2, ctManual = 3 };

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

// The readable form of a stored password: decrypted, or an earlier installation's clear text as it is;
// nothing when it is encrypted with a key that is lost or changed, so that it is never sent as if it were
// the password.
std::optional<std::string> ReadablePassword(const std::string& stored) {
    if (std::optional<std::string> readable = platform::UnprotectSecret(stored)) return readable;
    if (stored.starts_with(platform::kProtectedPrefix)) return std::nullopt;
    return stored;
}

std::string Cut(std::string text, std::size_t capacity) {
    if (text.size() > capacity) text.resize(capacity);
    return text;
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
    FWatchStop = false;
    FConnectionWatch = std::thread([this] {
        while (!FWatchStop) {
            platform::TClockTime due = FClock->Now() + kCheckConnectInterval;
            while (!FWatchStop && FClock->Now() < due) FClock->SleepFor(kWatchStep);
            if (FWatchStop) break;
            tmrCheckConnectTimer();
            if (FClock->Now() >= FNextPurgeAt) PurgeDeletedMessages();
        }
    });
}

void TdmPop3Server::StopProxy() {
    ReleaseAccounts();
    FWatchStop = true;
    if (FConnectionWatch.joinable()) FConnectionWatch.join();
    // A run in progress is cut rather than waited for: a server that trickles or says nothing would hold the
    // stop for as long as it likes. The cut run ends without QUIT, so its server keeps every message.
    for (const std::unique_ptr<TPop3ReadThread>& thread : FThreads) thread->Abort();
    // A run whose judge waits on the global list service is cut as well; the cut runs store nothing of it.
    shared::EngineCancelRequests();
    FThreads.clear();
    TessaryPop3Server.Stop();
}

void TdmPop3Server::LoadAccounts(int32_t UserId) {
    {
        std::scoped_lock listLock(AccountList.Lock);
        std::scoped_lock databaseLock(DatabaseLock);
        SQLite::Statement query = FDatabase.Prepare(qryGetAccount);
        query.bind(":UserID", UserId);
        while (query.executeStep()) {
            auto record = std::make_unique<AccountRecord>();
            // SQLite names a result column as the table declares it ("ChkOnStartup"), not as the query spells
            // it, and the table's names compare without regard to case.
            auto column = [&](std::string_view name) {
                for (int i = 0; i < query.getColumnCount(); ++i)
                    if (platform::EqualsNoCase(query.getColumnName(i), name)) return query.getColumn(i);
                throw std::runtime_error("the accounts query has no column " + std::string(name));
            };
            auto text = [&](std::string_view name, std::size_t capacity) {
                return Cut(column(name).getString(), capacity);
            };
            record->ID = column("ID").getInt();
            record->Active = column("Active").getInt() != 0;
            record->Description = text("Description", 80);
            record->RealName = text("Real Name", 200);
            record->EmailAddress = text("Email Address", 200);
            record->Pop3ServerName = text("Pop3ServerName", 200);
            record->Pop3UserName = text("Pop3UserName", 200);
            // The password is kept encrypted; the thread needs it readable.
            std::optional<std::string> password = ReadablePassword(column("Pop3Password").getString());
            record->Pop3PasswordLost = !password;
            record->Pop3Password = Cut(password.value_or(""), 200);
            record->Pop3Port = static_cast<uint16_t>(column("Pop3Port").getInt());
            record->Pop3Timeout = static_cast<int32_t>(column("Pop3Timeout").getInt64());
            record->ConnectionType = static_cast<uint16_t>(column("ConnectionType").getInt());
            record->DialUpAutoConnect = column("DialUpAutoConnect").getInt() != 0;
            record->DialUpConnection = text("DialUpConnection", 200);
            record->DialUpUserName = text("DialUpUserName", 200);
            record->DialUpPassword = Cut(ReadablePassword(column("DialUpPassword").getString()).value_or(""), 200);
            record->DialUpStayConnected = column("DialUpStayConnected").getInt() != 0;
            record->ChkType = static_cast<uint16_t>(column("ChkType").getInt());
            record->ChkIntervalHour = column("ChkIntervalHour").getInt();
            record->ChkIntervalMinutes = column("ChkIntervalMinutes").getInt();
            record->ChkDailyAt = column("ChkDailyAt").getDouble();
            record->ChkOnStartUp = column("ChkOnStartUp").getInt() != 0;
            record->ChkOnConnect = column("ChkOnConnect").getInt() != 0;
            record->LocalUserName = text("LocalUserName", 200);
            record->LocalPassword = text("LocalPassword", 200);
            AccountList.Items.push_back(std::move(record));
        }
    }
    StartAccountThreads();
}

void TdmPop3Server::StartAccountThreads() {
    // Threads that have ended since the last account change are done with.
    std::erase_if(FThreads, [](const std::unique_ptr<TPop3ReadThread>& thread) { return thread->Finished(); });
    {
        std::scoped_lock lock(AccountList.Lock);
        for (const std::unique_ptr<AccountRecord>& record : AccountList.Items) {
            auto thread = std::make_unique<TPop3ReadThread>(*this, *FClock);
            thread->AccountId = record->ID;
            thread->Description = record->Description;
            thread->SpamAction = Settings.HandleSpam;
            thread->SubjectPrefix = Settings.SubjectPrefix;
            thread->MaxMessageSize = Settings.MaxMessageSize;
            switch (record->ChkType) {
                case ctEveryMinutes:
                    thread->ScheduleMode = smInterval;
                    thread->IntervalMs = IntervalOf(record->ChkIntervalMinutes, 60000);
                    break;
                case ctEveryHours:
                    thread->ScheduleMode = smInterval;
                    thread->IntervalMs = IntervalOf(record->ChkIntervalHour, 3600000);
                    break;
                case ctDailyAt:
                    thread->ScheduleMode = smDaily;
                    thread->NextCheckAt = NextDailyCheck(record->ChkDailyAt, FClock->Now());
                    break;
                default:
                    thread->ScheduleMode = smManual;
                    break;
            }
            thread->UseApop = false;
            thread->Host = record->Pop3ServerName;
            thread->Password = record->Pop3Password;
            thread->PasswordLost = record->Pop3PasswordLost;
            thread->Port = record->Pop3Port;
            thread->UserName = record->Pop3UserName;
            thread->TimeoutSeconds = record->Pop3Timeout;
            thread->DialEntry =
                (record->ConnectionType == 1 && record->DialUpAutoConnect) ? record->DialUpConnection : "";
            thread->LastCheckAt = FClock->Now();
            record->Thread = thread.get();
            thread->CheckNow = record->ChkOnStartUp && StartingUp;
            thread->Resume();
            FThreads.push_back(std::move(thread));
        }
    }
    StartingUp = false;
}

void TdmPop3Server::ReleaseAccounts() {
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->Thread != nullptr) record->Thread->Terminate();
    AccountList.Items.clear();
}

void TdmPop3Server::CheckAllAccounts() {
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->Thread != nullptr) record->Thread->CheckNow = true;
}

void TdmPop3Server::CheckAccountById(int32_t ID) {
    std::scoped_lock lock(AccountList.Lock);
    auto record = std::find_if(AccountList.Items.begin(), AccountList.Items.end(),
                               [&](const std::unique_ptr<AccountRecord>& r) { return r->ID == ID; });
    if (record != AccountList.Items.end() && (*record)->Thread != nullptr) (*record)->Thread->CheckNow = true;
}

void TdmPop3Server::CheckOnConnectAccounts() {
    std::scoped_lock lock(AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : AccountList.Items)
        if (record->ChkOnConnect && record->Thread != nullptr) record->Thread->CheckNow = true;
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
