#include "proxy/ImapWatcher.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>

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

// A message's whole text, without setting \Seen.
constexpr const char* kTextItems = "(UID BODY.PEEK[])";
// A message's size and its text, at most `maxSize` octets of it, which name it (KeyOfImapMessage): a message is read
// once, whatever is then done with it, and one too large to judge costs no more than the largest judged.
std::string KnowAndTextItems(int64_t maxSize) {
    return "(UID RFC822.SIZE BODY.PEEK[]<0." + std::to_string(maxSize) + ">)";
}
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

// The lock of each account's looks: the watch's and those of Check Now take turns. Entries are never removed:
// there is one per account the process has looked at.
std::timed_mutex& LookLock(int32_t accountId) {
    static std::mutex guard;
    static std::map<int32_t, std::timed_mutex> locks;
    std::scoped_lock lock(guard);
    return locks[accountId];
}

// The time of a stored "YYYY-MM-DD HH:MM:SS" (local time).
platform::TClockTime StoredTime(const std::string& stored) {
    std::tm local{};
    if (std::sscanf(stored.c_str(), "%d-%d-%d %d:%d:%d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
                    &local.tm_min, &local.tm_sec) != 6)
        return {};
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return platform::FromLocalTime(local);
}

// The record of a verdict on the message `uid` of `folder`, judged now, with what its `header` tells.
TImapVerdict VerdictOn(const std::string& folder, uint32_t uidValidity, uint32_t uid, const std::string& key,
                       const TMessageHeader& header, platform::TClock& clock) {
    TImapVerdict r;
    r.Folder = folder;
    r.UidValidity = uidValidity;
    r.Uid = uid;
    r.Key = key;
    r.Judged = platform::FormatStoredDateTime(clock.Now());
    r.Sender = header.Sender;
    r.Subject = header.Subject;
    r.MsgDate = header.Date ? platform::FormatStoredDateTime(*header.Date) : "";
    return r;
}

// Learns what the user said of a message by moving it or marking it in a mail program: junk, or good, and then,
// as Unblock does, its sender is not judged junk again.
void LearnUsersWord(const std::string& text, bool junk) {
    shared::EngineLearnMessage(text, junk);
    if (junk) return;
    const TMessageHeader header = ParseMessageHeader(text);
    if (!header.Sender.empty())
        shared::EngineUnBlock(false, header.Sender, DomainOf(header.Sender), "",
                              shared::BlockTypeOf(true, header.Sender, false, "", false, ""));
}

}  // namespace

TImapWatcher::TImapWatcher(TdmPop3Server& server, platform::TClock& clock) : FServer(server), FClock(clock) {}

TImapWatcher::~TImapWatcher() { Stop(); }

void TImapWatcher::Start() {
    FThread = std::thread([this] { Run(); });
}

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
            const TJunkFolder junk = JunkFolder(client);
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

bool TImapWatcher::CheckOnce() {
    FDone = FTotal = 0;
    FCancelled = false;
    imap::TImapClient client{std::chrono::seconds(TimeoutSeconds)};
    client.SetMaxLiteral(static_cast<std::size_t>(MaxMessageSize));
    SignIn(client);
    JudgeAll(client, JunkFolder(client));
    client.Logout();
    return !FCancelled;
}

std::string TImapWatcher::MoveJudged(const TImapVerdict& message, bool toJunk, int32_t reason) {
    imap::TImapClient client{std::chrono::seconds(TimeoutSeconds)};
    client.SetMaxLiteral(static_cast<std::size_t>(MaxMessageSize));
    SignIn(client);
    const TJunkFolder junk = JunkFolder(client);
    std::scoped_lock look(LookLock(AccountId));
    // Where the message is now: a good one where its latest record says, junk where Varnok's move put it.
    std::optional<TImapVerdict> at = message;
    if (!toJunk) {
        std::scoped_lock lock(FServer.DatabaseLock);
        at = VerdictInFolder(FServer.Database(), AccountId, junk.Name, message.Key);
    }
    const std::string gone = "the message is no longer in " + platform::PeerText(toJunk ? message.Folder : junk.Name);
    if (!at) throw platform::TMailError(gone);
    if (client.Select(WireName(at->Folder)).UidValidity != at->UidValidity) throw platform::TMailError(gone);
    const std::string uid = std::to_string(at->Uid);
    std::optional<std::string> text;
    client.UidFetch(uid, kTextItems, [&](imap::TFetchedMessage& m) {
        if (m.Uid == at->Uid) text = std::move(m.Body);
    });
    if (!text) throw platform::TMailError(gone);
    // The user's word, marked as other mail programs mark it: a message called good does not look junk to them.
    client.UidAddFlags(uid, toJunk ? kJunkKeyword : kNotJunkKeyword);
    client.UidRemoveFlags(uid, toJunk ? kNotJunkKeyword : kJunkKeyword);
    const std::optional<imap::TCopyUid> moved = client.UidMove(uid, toJunk ? junk.Wire : WireName(message.Folder));
    client.Logout();

    // The verdict as the user gave it; the message's record in its new place is Varnok's own move.
    TImapVerdict now = message;
    now.Junk = toJunk;
    now.Reason = reason;
    std::scoped_lock lock(FServer.DatabaseLock);
    platform::TTransaction transaction(FServer.Database());
    ChangeImapVerdict(FServer.Database(), AccountId, now);
    if (moved && moved->DestinationUids.size() == 1) {
        now.Folder = toJunk ? junk.Name : message.Folder;
        now.UidValidity = moved->UidValidity;
        now.Uid = moved->DestinationUids.front();
        RecordImapVerdict(FServer.Database(), AccountId, now);
    }
    transaction.Commit();
    return *text;
}

void TImapWatcher::ReportProgress() {
    if (Progress && !FCancelled && !Progress(FDone, FTotal)) FCancelled = true;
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
        client.EnableCondStore();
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
    client.EnableCondStore();
}

TImapWatcher::TJunkFolder TImapWatcher::JunkFolder(imap::TImapClient& client) {
    const std::vector<imap::TMailbox> folders = client.List();
    auto listed = [&](const std::string& wire) {
        return std::any_of(folders.begin(), folders.end(), [&](const imap::TMailbox& f) { return f.WireName == wire; });
    };
    if (Account.JunkFolder.empty())
        if (auto special = imap::TImapClient::FolderOf(folders, "\\Junk")) return {special->Name, special->WireName};
    const std::string name = Account.JunkFolder.empty() ? kDefaultJunkFolder : Account.JunkFolder;
    const std::string wire = WireName(name);
    if (!listed(wire)) client.Create(name);
    return {name, wire};
}

void TImapWatcher::JudgeAll(imap::TImapClient& client, const TJunkFolder& junk) {
    std::unique_lock look(LookLock(AccountId), std::defer_lock);
    while (!look.try_lock_for(kLookWait)) {
        std::scoped_lock lock(FLock);
        if (FStopping) throw platform::TMailError("the watch was stopped");
    }
    // The junk folder first: what the user moved in since the last look is learned as junk.
    JudgeFolder(client, junk.Name, junk);
    // The first folder is judged last, so that it stays selected for the IDLE.
    for (std::size_t i = Account.Folders.size(); i-- > 0;)
        if (Account.Folders[i] != junk.Name) JudgeFolder(client, Account.Folders[i], junk);
}

void TImapWatcher::JudgeFolder(imap::TImapClient& client, const std::string& folder, const TJunkFolder& junk) {
    const imap::TSelectedMailbox selected = client.Select(WireName(folder));
    const platform::TClockTime now = FClock.Now();
    std::optional<TImapFolderState> state;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        state = ReadImapFolder(FServer.Database(), AccountId, folder);
    }
    const bool begins = !state;
    if (!state || state->UidValidity != selected.UidValidity) {
        // A first watch judges what arrives from now on, and the last JudgeDays days of what is there (of the
        // junk folder, only what arrives: what lay there before teaches nothing). After a change of UIDVALIDITY,
        // the folder is read again from the day its watch began: what was judged before is known by its key.
        const platform::TClockTime since = state ? StoredTime(state->WatchedSince) : now;
        const platform::TClockTime from = since - kDay * Account.JudgeDays - (state ? kDay : std::chrono::hours(0));
        uint32_t first = selected.UidNext != 0 ? selected.UidNext : 1;
        if (state || (Account.JudgeDays > 0 && folder != junk.Name && !FCancelled)) {
            const std::vector<uint32_t> recent = client.UidSearch("SINCE " + SearchDate(from));
            if (!recent.empty()) first = std::min(first, recent.front());
        }
        state = TImapFolderState{selected.UidValidity, first,
                                 state ? state->WatchedSince : platform::FormatStoredDateTime(now),
                                 selected.HighestModSeq};
        std::scoped_lock lock(FServer.DatabaseLock);
        SaveImapFolder(FServer.Database(), AccountId, folder, *state);
    }
    std::unordered_map<uint32_t, bool> judged;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        judged = JudgedVerdicts(FServer.Database(), AccountId, folder, state->UidValidity);
    }
    if (selected.HighestModSeq != state->ModSeq) {
        if (state->ModSeq != 0 && selected.HighestModSeq > state->ModSeq)
            LearnFromKeywords(client, folder, *state, judged);
        state->ModSeq = selected.HighestModSeq;
        std::scoped_lock lock(FServer.DatabaseLock);
        SaveImapFolder(FServer.Database(), AccountId, folder, *state);
    }
    std::vector<uint32_t> waiting;
    // "n:*" names the highest UID even when it is below n: only those from FirstUid on count.
    for (uint32_t uid : client.UidSearch("UID " + std::to_string(state->FirstUid) + ":*"))
        if (uid >= state->FirstUid && !judged.contains(uid)) waiting.push_back(uid);

    FTotal += waiting.size();
    if (!waiting.empty()) ReportProgress();

    TUnsettled unsettled;
    TFetchJudge judge([&](TReadMessage& message) { JudgeMessage(folder, state->UidValidity, message, unsettled); });
    auto settle = [&] {
        judge.Finish();
        Settle(client, junk, unsettled);
    };
    for (std::size_t start = 0; start < waiting.size() && !FCancelled; start += kFetchBatch) {
        const std::size_t end = std::min(waiting.size(), start + kFetchBatch);
        JudgeBatch(client, folder, state->UidValidity,
                   std::vector<uint32_t>(waiting.begin() + start, waiting.begin() + end), junk, judge, unsettled);
        if (unsettled.Size() >= kSettleMessages) settle();
        FDone += end - start;
        ReportProgress();
    }
    settle();
    // Cancelled in the first look at the folder: what was there before its watch began stays unjudged.
    if (FCancelled && begins && state->FirstUid < selected.UidNext) {
        state->FirstUid = selected.UidNext;
        std::scoped_lock lock(FServer.DatabaseLock);
        SaveImapFolder(FServer.Database(), AccountId, folder, *state);
    }
}

void TImapWatcher::LearnFromKeywords(imap::TImapClient& client, const std::string& folder,
                                     const TImapFolderState& state, std::unordered_map<uint32_t, bool>& judged) {
    // Another program marked a judged message: the user's word where it says otherwise than the verdict. Varnok's
    // own $Junk goes only on what it moves, which leaves the folder or arrives in the junk folder judged junk.
    std::map<uint32_t, bool> words;  // UID: junk
    std::vector<uint32_t> readable;
    client.UidFetch("1:*", "(UID RFC822.SIZE FLAGS) (CHANGEDSINCE " + std::to_string(state.ModSeq) + ")",
                    [&](imap::TFetchedMessage& m) {
                        const bool junkWord = m.HasFlag(kJunkKeyword);
                        if (junkWord == m.HasFlag(kNotJunkKeyword)) return;
                        auto verdict = judged.find(m.Uid);
                        if (verdict == judged.end() || verdict->second == junkWord) return;
                        words[m.Uid] = junkWord;
                        if (m.Size <= static_cast<uint64_t>(MaxMessageSize)) readable.push_back(m.Uid);
                    });
    if (words.empty()) return;
    // Learned from the whole text, as a move teaches; a message too large to read changes its verdict only.
    if (!readable.empty())
        client.UidFetch(imap::SetOfUids(readable), kTextItems, [&](imap::TFetchedMessage& m) {
            if (auto word = words.find(m.Uid); word != words.end()) LearnUsersWord(m.Body, word->second);
        });
    std::scoped_lock lock(FServer.DatabaseLock);
    platform::TTransaction transaction(FServer.Database());
    for (const auto& [uid, junk] : words) {
        TImapVerdict marked;
        marked.Folder = folder;
        marked.UidValidity = state.UidValidity;
        marked.Uid = uid;
        marked.Junk = junk;
        // Called good, its sender has an unblock rule now (LearnUsersWord).
        marked.Reason = junk ? vrMarkedJunk : vrUnblockRule;
        ChangeImapVerdict(FServer.Database(), AccountId, marked);
        judged[uid] = junk;
    }
    transaction.Commit();
}

void TImapWatcher::JudgeBatch(imap::TImapClient& client, const std::string& folder, uint32_t uidValidity,
                              const std::vector<uint32_t>& batch, const TJunkFolder& junk, TFetchJudge& judge,
                              TUnsettled& unsettled) {
    const bool inJunk = folder == junk.Name;
    auto record = [&](uint32_t uid, const std::string& key, bool isJunk, const TMessageHeader& header, int32_t reason,
                      int32_t score = -1) {
        TImapVerdict r = VerdictOn(folder, uidValidity, uid, key, header, FClock);
        r.Junk = isJunk;
        r.Reason = reason;
        r.Score = score;
        std::scoped_lock lock(unsettled.Lock);
        unsettled.Records.push_back(std::move(r));
    };
    std::optional<TLastVerdicts> lastVerdicts;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        lastVerdicts.emplace(FServer.Database(), AccountId);
    }
    client.UidFetch(imap::SetOfUids(batch), KnowAndTextItems(MaxMessageSize), [&](imap::TFetchedMessage& m) {
        const std::string key = KeyOfImapMessage(m.Body, m.Size);
        std::optional<TLastVerdicts::TVerdict> before;  // what it was judged before under another UID, where it was
        {
            std::scoped_lock lock(FServer.DatabaseLock);
            before = lastVerdicts->Of(key);
        }
        const bool junkBefore = before && before->Junk;
        // Varnok never moves a message out of the junk folder, and knows the ones it moved in by their UIDs there
        // (COPYUID) or, where the server names none, by their verdict: any other move is the user's.
        const bool userMovedIn = inJunk && !junkBefore;
        const bool userTookOut = !inJunk && junkBefore;
        // The text read of a message too large to judge still begins with its header.
        TMessageHeader header = ParseMessageHeader(m.Body);
        if (m.Size > static_cast<uint64_t>(MaxMessageSize) || (!userMovedIn && !userTookOut && before)) {
            // Judged before (a new UIDVALIDITY), or too large to judge: left as it is, known from now on by this UID
            // with the verdict it had, and with its sender and subject for the window.
            record(m.Uid, key, inJunk || junkBefore, header, before ? before->Reason : vrNone,
                   before ? before->Score : -1);
            return;
        }
        if (!userMovedIn && !userTookOut) {
            judge.MakeRoom(m.Body.size());
            judge.Add({std::move(m.Body), std::move(header), key, std::nullopt, m.Uid});
            return;
        }
        LearnUsersWord(m.Body, userMovedIn);
        // Taken out of the junk folder, its $Junk keyword goes (Settle), so that no program takes it for junk any
        // more.
        if (userTookOut) unsettled.TakenOutUids.push_back(m.Uid);
        // The user's move is the verdict: into the junk folder, or out of it (with an unblock rule now).
        record(m.Uid, key, userMovedIn, header, userMovedIn ? vrMarkedJunk : vrUnblockRule);
    });
}

void TImapWatcher::JudgeMessage(const std::string& folder, uint32_t uidValidity, TReadMessage& message,
                                TUnsettled& unsettled) {
    const TMessageHeader& header = message.Header;
    const shared::TMessageVerdict verdict =
        shared::EngineCheckMessage(header.Sender, DomainOf(header.Sender), header.Subject, message.Data);
    TImapVerdict r = VerdictOn(folder, uidValidity, message.Uid, message.Key, header, FClock);
    r.Junk = verdict.Junk;
    r.Reason = verdict.Reason;
    r.Score = verdict.Score;
    std::scoped_lock lock(unsettled.Lock);
    unsettled.Records.push_back(std::move(r));
    // Junk of a watched folder goes to the junk folder (Settle).
    if (verdict.Junk) unsettled.JunkUids.push_back(message.Uid);
}

void TImapWatcher::Settle(imap::TImapClient& client, const TJunkFolder& junk, TUnsettled& unsettled) {
    std::vector<TImapVerdict>& records = unsettled.Records;
    std::vector<uint32_t>& junkUids = unsettled.JunkUids;
    if (records.empty()) return;
    if (!unsettled.TakenOutUids.empty()) {
        const std::string set = imap::SetOfUids(unsettled.TakenOutUids);
        client.UidRemoveFlags(set, kJunkKeyword);
        client.UidAddFlags(set, kNotJunkKeyword);
    }
    std::optional<imap::TCopyUid> moved;
    if (!junkUids.empty()) {
        const std::string set = imap::SetOfUids(junkUids);
        client.UidAddFlags(set, kJunkKeyword);
        moved = client.UidMove(set, junk.Wire);
    }
    // Only now, with every message where its verdict puts it, are they judged for good; the junk folder's new
    // UIDs are Varnok's own moves.
    std::unordered_map<uint32_t, const TImapVerdict*> bySource;
    for (const TImapVerdict& r : records) bySource[r.Uid] = &r;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        platform::TTransaction transaction(FServer.Database());
        RecordImapVerdicts(FServer.Database(), AccountId, records);
        std::vector<TImapVerdict> own;
        if (moved)
            for (std::size_t i = 0; i < moved->SourceUids.size(); ++i) {
                auto source = bySource.find(moved->SourceUids[i]);
                if (source == bySource.end()) continue;
                TImapVerdict& there = own.emplace_back(*source->second);
                there.Folder = junk.Name;
                there.UidValidity = moved->UidValidity;
                there.Uid = moved->DestinationUids[i];
            }
        RecordImapVerdicts(FServer.Database(), AccountId, own);
        transaction.Commit();
    }
    // The tray tells of the new junk as it does of a POP3 fetch's, and the windows show the verdicts.
    TdmPop3Server::TMailStored stored;
    stored.AccountId = AccountId;
    stored.Junk = static_cast<int64_t>(junkUids.size());
    stored.InPlace = true;
    FServer.NoteMailStored(stored);
    records.clear();
    junkUids.clear();
    unsettled.TakenOutUids.clear();
}

}  // namespace proxy
