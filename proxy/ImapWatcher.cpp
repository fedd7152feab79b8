#include "proxy/ImapWatcher.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "imap/MailboxName.h"
#include "platform/Beep.h"
#include "proxy/AccessToken.h"
#include "proxy/FetchStore.h"
#include "proxy/MessageHeader.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EngineBinding.h"

namespace proxy {

namespace {

// What is fetched to know a message before its text: its size and the field that names it.
constexpr const char* kKnowItems = "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])";
// Its whole text, without setting \Seen.
constexpr const char* kTextItems = "(UID BODY.PEEK[])";
constexpr std::chrono::hours kDay{24};

// The wire name of a folder given by its UTF-8 name.
std::string WireName(const std::string& folder) {
    if (auto wire = imap::EncodeMailboxName(folder)) return *wire;
    throw platform::TMailError("the folder name " + platform::PeerText(folder) + " is not UTF-8");
}

// A day as IMAP's SEARCH SINCE writes it ("17-Dec-2026"), in local time; month names in English whatever the
// locale.
std::string SearchDate(platform::TClockTime time) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm local = platform::LocalTime(time);
    return std::to_string(local.tm_mday) + "-" + kMonths[local.tm_mon] + "-" + std::to_string(local.tm_year + 1900);
}

// The time of a stored "YYYY-MM-DD HH:MM:SS" (local time).
platform::TClockTime StoredTime(const std::string& stored) {
    std::tm local{};
    if (std::sscanf(stored.c_str(), "%d-%d-%d %d:%d:%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec) != 6)
        return {};
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return platform::FromLocalTime(local);
}

}  // namespace

TImapWatcher::TImapWatcher(TdmPop3Server& server, platform::TClock& clock) : FServer(server), FClock(clock) {}

TImapWatcher::~TImapWatcher() { Stop(); }

void TImapWatcher::Start() { FThread = std::thread([this] { Run(); }); }

void TImapWatcher::Stop() {
    {
        std::scoped_lock lock(FLock);
        FStopping = true;
        if (FClient != nullptr) FClient->Abort();
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

bool TImapWatcher::WaitForStop(std::chrono::milliseconds time) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, time, [this] { return FStopping; });
}

void TImapWatcher::Run() {
    std::chrono::milliseconds retry = kFirstRetry;
    bool failing = false;
    const std::string name = "the IMAP account " + UserName + " at " + Host;
    for (;;) {
        imap::TImapClient client{std::chrono::seconds(TimeoutSeconds)};
        client.SetMaxLiteral(static_cast<std::size_t>(MaxMessageSize));
        {
            std::scoped_lock lock(FLock);
            if (FStopping) return;
            FClient = &client;
        }
        std::string failure;
        try {
            SignIn(client);
            const std::string junk = JunkFolder(client);
            JudgeAll(client, junk);
            if (failing) platform::Say(name + ": is watched again");
            failing = false;
            retry = kFirstRetry;
            FServer.NoteFetchEnded(AccountId, "");
            // Watch: the server's news ends an IDLE, the account's interval a poll; each looks at every folder.
            const bool idle = client.Has("IDLE");
            for (;;) {
                if (idle)
                    client.Idle(kIdleRenewal);
                else if (WaitForStop(PollInterval))
                    break;
                JudgeAll(client, junk);
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        {
            std::scoped_lock lock(FLock);
            FClient = nullptr;
            if (FStopping) return;
        }
        client.Disconnect();
        if (!failing) platform::Beep(name + ": " + failure);
        failing = true;
        FServer.NoteFetchEnded(AccountId, failure);
        if (WaitForStop(retry)) return;
        retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
    }
}

void TImapWatcher::CheckOnce() {
    imap::TImapClient client{std::chrono::seconds(TimeoutSeconds)};
    client.SetMaxLiteral(static_cast<std::size_t>(MaxMessageSize));
    SignIn(client);
    JudgeAll(client, JunkFolder(client));
    client.Logout();
}

void TImapWatcher::SignIn(imap::TImapClient& client) {
    bool offeredStartTls = false;
    std::optional<TOAuthAccount> oauth;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        SQLite::Statement query = FServer.Database().Prepare(TFetchStore::qryGetStlsAccount);
        query.bind(":AccountID", AccountId);
        offeredStartTls = query.executeStep();
        oauth = ReadOAuthAccount(FServer.Database(), AccountId);
    }
    client.SetRequireStartTls(offeredStartTls);
    auto connect = [&] {
        client.Connect(Host, Port);
        // A server that offered STARTTLS once must offer it from now on (until the account's settings are saved).
        if (client.Secure() && Port != imap::kImapsPort && !offeredStartTls) {
            std::scoped_lock lock(FServer.DatabaseLock);
            SQLite::Statement query = FServer.Database().Prepare(TFetchStore::qryInsertStlsAccount);
            query.bind(":AccountID", AccountId);
            query.exec();
            offeredStartTls = true;
        }
    };
    if (!oauth) {
        connect();
        client.Login(UserName, Password);
        return;
    }
    if (!FAccessToken) FAccessToken = std::make_unique<TAccessToken>(FServer, FClock, AccountId);
    FAccessToken->SignIn(*oauth, UserName, [&](const std::string& token, bool last) {
        connect();
        try {
            client.Authenticate(UserName, token);
            return true;
        } catch (const imap::TImapTokenRefused&) {
            if (last) throw;
            return false;
        }
    });
}

std::string TImapWatcher::JunkFolder(imap::TImapClient& client) {
    const std::vector<imap::TMailbox> folders = client.List();
    auto listed = [&](const std::string& wire) {
        return std::any_of(folders.begin(), folders.end(), [&](const imap::TMailbox& f) { return f.WireName == wire; });
    };
    if (Account.JunkFolder.empty())
        if (auto special = imap::TImapClient::FolderOf(folders, "\\Junk")) return special->WireName;
    const std::string name = Account.JunkFolder.empty() ? kDefaultJunkFolder : Account.JunkFolder;
    const std::string wire = WireName(name);
    if (!listed(wire)) client.Create(name);
    return wire;
}

void TImapWatcher::JudgeAll(imap::TImapClient& client, const std::string& junkWire) {
    // The first folder is judged last, so that it stays selected for the IDLE.
    for (std::size_t i = Account.Folders.size(); i-- > 0;)
        if (WireName(Account.Folders[i]) != junkWire) JudgeFolder(client, Account.Folders[i], junkWire);
}

void TImapWatcher::JudgeFolder(imap::TImapClient& client, const std::string& folder, const std::string& junkWire) {
    const imap::TSelectedMailbox selected = client.Select(WireName(folder));
    const platform::TClockTime now = FClock.Now();
    std::optional<TImapFolderState> state;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        state = ReadImapFolder(FServer.Database(), AccountId, folder);
    }
    if (!state || state->UidValidity != selected.UidValidity) {
        // A first watch judges what arrives from now on, and the last JudgeDays days of what is there. After a
        // change of UIDVALIDITY, the folder is read again from the day its watch began: what was judged before
        // is known by its key.
        const platform::TClockTime since = state ? StoredTime(state->WatchedSince) : now;
        const platform::TClockTime from = since - kDay * Account.JudgeDays - (state ? kDay : std::chrono::hours(0));
        uint32_t first = selected.UidNext != 0 ? selected.UidNext : 1;
        if (state || Account.JudgeDays > 0) {
            const std::vector<uint32_t> recent = client.UidSearch("SINCE " + SearchDate(from));
            if (!recent.empty()) first = std::min(first, recent.front());
        }
        state = TImapFolderState{selected.UidValidity, first,
                                 state ? state->WatchedSince : platform::FormatStoredDateTime(now)};
        std::scoped_lock lock(FServer.DatabaseLock);
        SaveImapFolder(FServer.Database(), AccountId, folder, *state);
    }
    std::unordered_set<uint32_t> judged;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        judged = JudgedUids(FServer.Database(), AccountId, folder, state->UidValidity);
    }
    std::vector<uint32_t> waiting;
    // "n:*" names the highest UID even when it is below n: only those from FirstUid on count.
    for (uint32_t uid : client.UidSearch("UID " + std::to_string(state->FirstUid) + ":*"))
        if (uid >= state->FirstUid && !judged.contains(uid)) waiting.push_back(uid);

    for (std::size_t start = 0; start < waiting.size(); start += kFetchBatch) {
        const std::vector<uint32_t> batch(waiting.begin() + start,
                                          waiting.begin() + std::min(waiting.size(), start + kFetchBatch));
        // Know each message first: its key, and whether it is small enough to read.
        std::map<uint32_t, std::pair<std::string, uint64_t>> known;  // UID: key, size
        client.UidFetch(imap::SetOfUids(batch), kKnowItems, [&](imap::TFetchedMessage& m) {
            known[m.Uid] = {KeyOfImapMessage(m.Header, m.Size), m.Size};
        });
        std::vector<uint32_t> toRead;
        for (const auto& [uid, keyAndSize] : known) {
            bool seenBefore = false;
            {
                std::scoped_lock lock(FServer.DatabaseLock);
                seenBefore = KeyJudged(FServer.Database(), AccountId, keyAndSize.first);
            }
            const bool tooLarge = keyAndSize.second > static_cast<uint64_t>(MaxMessageSize);
            if (!seenBefore && !tooLarge) {
                toRead.push_back(uid);
                continue;
            }
            // Judged before under another UID (a new UIDVALIDITY, or moved back by the user), or too large to
            // read: left where it is, and known from now on by this UID.
            TImapVerdict kept;
            kept.Folder = folder;
            kept.UidValidity = state->UidValidity;
            kept.Uid = uid;
            kept.Key = keyAndSize.first;
            kept.Judged = platform::FormatStoredDateTime(FClock.Now());
            std::scoped_lock lock(FServer.DatabaseLock);
            RecordImapVerdict(FServer.Database(), AccountId, kept);
        }
        if (toRead.empty()) continue;
        std::vector<TImapVerdict> pendingRecords;
        client.UidFetch(imap::SetOfUids(toRead), kTextItems, [&](imap::TFetchedMessage& m) {
            // The whole message is judged, as a fetched POP3 message is: the rules and the list by its header, the
            // classifier by all of it. The move waits for the end of this answer: one command at a time.
            const TMessageHeader header = ParseMessageHeader(m.Body);
            const shared::TMessageVerdict verdict =
                shared::EngineCheckMessage(header.Sender, DomainOf(header.Sender), header.Subject, m.Body);
            TImapVerdict record;
            record.Folder = folder;
            record.UidValidity = state->UidValidity;
            record.Uid = m.Uid;
            record.Key = known[m.Uid].first;
            record.Sender = header.Sender;
            record.Subject = header.Subject;
            record.MsgDate = header.Date ? platform::FormatStoredDateTime(*header.Date) : "";
            record.Junk = verdict.Junk;
            record.Reason = verdict.Reason;
            record.Score = verdict.Score;
            pendingRecords.push_back(std::move(record));
        });
        for (TImapVerdict& record : pendingRecords) {
            if (record.Junk) {
                const std::string uid = std::to_string(record.Uid);
                client.UidAddFlags(uid, kJunkKeyword);
                client.UidMove(uid, junkWire);
            }
            // Only now, with the message where its verdict puts it, is it judged for good.
            record.Judged = platform::FormatStoredDateTime(FClock.Now());
            std::scoped_lock lock(FServer.DatabaseLock);
            RecordImapVerdict(FServer.Database(), AccountId, record);
        }
        pendingRecords.clear();
    }
}

}  // namespace proxy
