/*
 * The data module behind the POP3 server: it checks logins against the mail tables, builds each
 * session's maildrop, answers the maildrop commands and, when a session ends after QUIT, deletes
 * the messages it marked. Login first fetches the candidate rows under DatabaseLock. It then
 * matches them outside that lock, either through TLoginCache (a keyed hash of user name, password
 * and stored value) or through a verification that holds one of FVerifySlots. The Pop3Session it
 * makes goes into SessionList under its own lock. Each command finds its session through the
 * connection's Tag, and Disconnect takes the session out of the list. The other members serve the
 * rest of the program: mail-stored listeners, trash and purge, spam-box logins and reply
 * templates.
 */
#include "proxy/Pop3ServerModule.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "proxy/ImapWatcher.h"
#include "proxy/Pop3Protocol.h"
#include "proxy/Pop3ReadThread.h"
#include "shared/EngineBinding.h"
#include "shared/ReplyTemplate.h"

namespace proxy {

namespace {

// The last SessionId handed out before the numbering starts again at 1 (hexadecimal FFFFFFFB).
constexpr uint32_t kLastSessionId = 4294967291u;

constexpr std::string_view kStatFormat = "+OK %d %d";
constexpr std::string_view kListHeadFormat = "+OK %d messages (%d octets)";
constexpr std::string_view kListLineFormat = "%d %d";
constexpr std::string_view kOkPrefix = "+OK ";
constexpr std::string_view kOk = "+OK";
constexpr std::string_view kOctetsSuffix = " octets";
constexpr std::string_view kEndOfList = ".";
// Error lines of LiveEntry: with 3 entries, number 5 gives "-ERR no such message, only 3 messages
// in maildrop".
constexpr std::string_view kNoSuchMessage = "-ERR no such message";
constexpr std::string_view kOnlyPrefix = "-ERR no such message, only ";
constexpr std::string_view kOnlySuffix = " messages in maildrop";
constexpr std::string_view kMessageDeleted = "+OK message deleted";
constexpr std::string_view kInvalidMessageNumber = "-ERR Invalid Message Number";

// Takes int64_t so that total maildrop sizes beyond the int32 range print in full.
std::string Decimal(int64_t value) { return std::to_string(value); }

// What a login without a stored hash is verified against: a hash of the strength that the stored ones have,
// made once. No password is refused or let in by it; it only costs the time that a real hash would.
const std::string& DummyHash() {
    // A function-local static: C++ initialises it exactly once, even when several login threads
    // reach it together; only that first call pays for the hashing.
    static const std::string hash = platform::HashPassword("no login has this password");
    return hash;
}

// One of the verification slots, held for the life of the object.
class TVerifySlot {
public:
    // acquire blocks until a slot is free. The destructor gives the slot back even when the
    // verification throws.
    explicit TVerifySlot(std::counting_semaphore<>& slots) : FSlots(slots) { FSlots.acquire(); }
    ~TVerifySlot() { FSlots.release(); }
    TVerifySlot(const TVerifySlot&) = delete;
    TVerifySlot& operator=(const TVerifySlot&) = delete;

private:
    std::counting_semaphore<>& FSlots;
};

// One login candidate: whose maildrop it opens and the password value stored for it.
struct TLoginCandidate {
    int32_t UserId = 0;
    int32_t AccountId = 0;
    std::string StoredPassword;
};

// The message number of an entry.
std::string NumberOf(const MaildropEntry& entry) { return Decimal(entry.Ordinal + 1); }

// The live entry of message `number`, or null after the error line of the message-number rules is written.
const MaildropEntry* LiveEntry(TPop3Connection& connection, const Pop3Session& session, int32_t number) {
    // The count includes entries marked deleted, because message numbers keep their places until
    // the session ends. With 3 entries and #2 marked, number 4 gives the "only 3" line; 2, 0 and
    // -1 give "no such message"; 3 returns its entry.
    const auto count = static_cast<int64_t>(session.Messages.size());
    if (number > count) {
        connection.WriteLine(std::string(kOnlyPrefix) + Decimal(count) + std::string(kOnlySuffix));
        return nullptr;
    }
    if (number < 1 || session.Messages[number - 1].Deleted) {
        connection.WriteLine(kNoSuchMessage);
        return nullptr;
    }
    return &session.Messages[number - 1];
}

// The count and total size of the live messages.
std::pair<int64_t, int64_t> LiveTotals(const Pop3Session& session) {
    // Only unmarked entries count. The size is summed in int64_t, so large maildrops do not
    // overflow.
    int64_t count = 0, size = 0;
    for (const MaildropEntry& entry : session.Messages) {
        if (entry.Deleted) continue;
        ++count;
        size += entry.Size;
    }
    return {count, size};
}

}  // namespace

TLoginCache::TLoginCache() {
    // sodium_init must succeed before randombytes_buf is used; libsodium returns 1 when it is
    // already initialised, so a second construction also passes.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    // The hashing key is random for each cache object, so its keys differ from run to run and no
    // password is kept in readable form.
    randombytes_buf(FSecret.data(), FSecret.size());
}

TLoginCache::TKey TLoginCache::KeyOf(const std::string& userName, const std::string& password,
                                     const std::string& stored) const {
    static_assert(std::tuple_size_v<TKey> >= crypto_generichash_BYTES_MIN);
    static_assert(std::tuple_size_v<decltype(FSecret)> >= crypto_generichash_KEYBYTES_MIN);
    crypto_generichash_state state;
    // crypto_generichash is keyed BLAKE2b; its output length is set to the size of TKey.
    crypto_generichash_init(&state, FSecret.data(), FSecret.size(), std::tuple_size_v<TKey>);
    // Each field behind its length, so that no two logins hash the same bytes.
    for (const std::string* field : {&userName, &password, &stored}) {
        // Example: user "ab" with password "c" and user "a" with password "bc" both concatenate to
        // "abc". The 8-byte length prefixes (2,1 and 1,2) make their hashed bytes differ.
        const uint64_t length = field->size();
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field->data()), field->size());
    }
    TKey key;
    crypto_generichash_final(&state, key.data(), key.size());
    return key;
}

bool TLoginCache::Contains(const std::string& userName, const std::string& password, const std::string& stored,
                           platform::TClockTime now) {
    // The key is computed before FLock is taken, so the hashing does not hold up other logins.
    const TKey key = KeyOf(userName, password, stored);
    std::scoped_lock lock(FLock);
    auto found = FVerifiedAt.find(key);
    if (found == FVerifiedAt.end()) return false;
    // An entry counts only while it is younger than kLifetime and not dated in the future. An
    // expired entry, or one left ahead by a clock that went back, is erased, so the login must be
    // verified again.
    if (now - found->second < kLifetime && now >= found->second) return true;
    FVerifiedAt.erase(found);
    return false;
}

void TLoginCache::Add(const std::string& userName, const std::string& password, const std::string& stored,
                      platform::TClockTime now) {
    const TKey key = KeyOf(userName, password, stored);
    std::scoped_lock lock(FLock);
    // When the cache is full and the key is new, the entry with the oldest verification time is
    // evicted (a linear scan). Re-adding a known key only refreshes its time, so the map never
    // grows beyond kMaxEntries.
    if (FVerifiedAt.size() >= kMaxEntries && !FVerifiedAt.contains(key))
        FVerifiedAt.erase(std::min_element(FVerifiedAt.begin(), FVerifiedAt.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    FVerifiedAt[key] = now;
}

TdmPop3Server::TdmPop3Server() : FDatabase(platform::MailTablesDirectory(), platform::kMailDatabaseFileName) {}

TdmPop3Server::~TdmPop3Server() { StopProxy(); }

bool TdmPop3Server::VerifyLogin(const std::string& stored, const std::string& password) {
    TVerifySlot slot(FVerifySlots);
    // Only a stored value that is a password hash can let a login in. A plain or empty stored
    // value is checked against DummyHash instead, so the call takes the same time, and the answer
    // is always false.
    if (platform::IsPasswordHash(stored)) return platform::VerifyPassword(stored, password);
    platform::VerifyPassword(DummyHash(), password);
    return false;
}

uint32_t TdmPop3Server::CheckLogin(const std::string& userName, const std::string& password) {
    return Login(userName, password, true);
}

uint32_t TdmPop3Server::CheckKnownLogin(const std::string& userName, const std::string& password) {
    return Login(userName, password, false);
}

uint32_t TdmPop3Server::Login(const std::string& userName, const std::string& password, bool mayVerify) {
    std::vector<TLoginCandidate> candidates;
    {
        std::scoped_lock lock(DatabaseLock);
        // Several rows may share a user name, for example one per account; each becomes a
        // candidate.
        SQLite::Statement query = FDatabase.Prepare(qryCheckUsers);
        query.bind(":UserName", userName);
        while (query.executeStep())
            candidates.push_back({query.getColumn("UserID").getInt(), query.getColumn("AccountID").getInt(),
                                  query.getColumn("StoredPassword").getString()});
    }
    // The hashes are verified without DatabaseLock: a verification takes a noticeable part of a second, and
    // the fetch threads, the main window and the other sessions need the tables meanwhile.
    if (candidates.empty()) {
        // An unknown user name still costs one verification on the full path, so it takes as long
        // as a wrong password.
        if (mayVerify) VerifyLogin({}, password);
        return 0;
    }
    // The candidates in their order: the first that the cache or a verification lets in wins. Without
    // verifying, the search ends at the first candidate that the cache does not know.
    auto qualified = candidates.end();
    for (auto candidate = candidates.begin(); candidate != candidates.end(); ++candidate) {
        // A cache hit skips the hashing. The stored value is part of the key, so after a password
        // change the old entries no longer match.
        if (FLoginCache.Contains(userName, password, candidate->StoredPassword, FClock->Now())) {
            qualified = candidate;
            break;
        }
        // On the quick path the search stops at the first uncached candidate. With candidates A
        // and B where only B is cached, it returns 0 at A, and the full check later finds B.
        if (!mayVerify) return 0;
        if (VerifyLogin(candidate->StoredPassword, password)) {
            FLoginCache.Add(userName, password, candidate->StoredPassword, FClock->Now());
            qualified = candidate;
            break;
        }
    }
    if (qualified == candidates.end()) return 0;
    auto session = std::make_unique<Pop3Session>();
    session->UserId = qualified->UserId;
    session->AccountId = qualified->AccountId;
    {
        std::scoped_lock lock(DatabaseLock);
        // The id is taken and advanced under DatabaseLock, so two concurrent logins never get the
        // same one. After kLastSessionId the next id is 1, skipping 0, which means refused.
        session->SessionId = NextSessionId;
        NextSessionId = NextSessionId == kLastSessionId ? 1 : NextSessionId + 1;
        // The maildrop is a snapshot made at login; mail stored later does not appear in this
        // session.
        BuildMaildrop(session->UserId, session->AccountId, session->Messages);
    }
    // Added only after DatabaseLock is released: the list lock is never taken while it is held.
    uint32_t sessionId = session->SessionId;
    std::scoped_lock lock(SessionList.Lock);
    SessionList.Items.push_back(std::move(session));
    return sessionId;
}

void TdmPop3Server::BuildMaildrop(int32_t userId, int32_t accountId, std::vector<MaildropEntry>& messages) {
    // An AccountId of 0 selects the spam list of the user. :AccountID is bound only for the
    // message-list statement, which has that parameter.
    SQLite::Statement query = FDatabase.Prepare(accountId != 0 ? qryGetMessageList : qryGetSpamList);
    query.bind(":ID", userId);
    if (accountId != 0) query.bind(":AccountID", accountId);
    // Entries are appended after those already present. Login passes an empty vector, so the
    // Ordinals run 0..n-1 and the message numbers (Ordinal+1) run 1..n.
    std::size_t first = messages.size();
    while (query.executeStep())
        messages.push_back({0, query.getColumn("DB_ID").getInt(), false, query.getColumn("Size").getInt64()});
    // The statements have no ordering of their own; the maildrop is numbered in ascending messages.ID.
    std::sort(messages.begin() + static_cast<std::ptrdiff_t>(first), messages.end(),
              [](const MaildropEntry& a, const MaildropEntry& b) { return a.MessageId < b.MessageId; });
    // After the sort, each new entry's Ordinal is its index. Example: DB_IDs 40, 12, 33 become 12,
    // 33, 40 with message numbers 1, 2, 3.
    for (std::size_t i = first; i < messages.size(); ++i) messages[i].Ordinal = static_cast<int32_t>(i);
}

void TdmPop3Server::CommitDeletions(std::vector<MaildropEntry>& messages) {
    // Every marked message is deleted within one transaction, so the deletions are committed
    // together.
    std::scoped_lock lock(DatabaseLock);
    platform::TTransaction transaction(FDatabase);
    SQLite::Statement query = FDatabase.Prepare(qryDeleteMsg);
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (!messages[i].Deleted) continue;
        query.bind(":ID", messages[i].MessageId);
        query.exec();
        // reset lets the same prepared statement be bound and run again for the next marked entry.
        query.reset();
    }
    transaction.Commit();
    // The entries are dropped from the vector only after the commit has returned.
    std::erase_if(messages, [](const MaildropEntry& entry) { return entry.Deleted; });
}

int TdmPop3Server::AddMailStoredListener(TMailStoredListener listener) {
    std::scoped_lock lock(FListenersLock);
    FListeners.emplace(FNextListenerId, std::move(listener));
    // Ids come from a counter that only grows, so a removed id is not handed out again while the
    // counter has room.
    return FNextListenerId++;
}

void TdmPop3Server::RemoveMailStoredListener(int id) {
    std::scoped_lock lock(FListenersLock);
    FListeners.erase(id);
}

void TdmPop3Server::NoteMailStored(const TMailStored& stored) {
    // SignalNewMail runs before FListenersLock is taken. The listeners then run while it is held,
    // so adding or removing a listener on another thread waits until they return.
    SignalNewMail(stored.Good, stored.Junk, Settings.IconState.load());
    std::scoped_lock lock(FListenersLock);
    for (const auto& [id, listener] : FListeners) listener(stored);
}

void TdmPop3Server::NoteRunEnded(int32_t accountId, const std::string& failure) {
    NoteFetchEnded(accountId, failure);
    TMailStored ended;
    ended.AccountId = accountId;
    ended.RunEnded = true;
    ended.Failure = failure;
    std::scoped_lock lock(FListenersLock);
    for (const auto& [id, listener] : FListeners) listener(ended);
}

void TdmPop3Server::NoteChangedElsewhere() {
    TMailStored changed;
    changed.ChangedElsewhere = true;
    std::scoped_lock lock(FListenersLock);
    for (const auto& [id, listener] : FListeners) listener(changed);
}

void TdmPop3Server::SetSpamFlag(int32_t messageId, bool isSpam) {
    std::scoped_lock lock(DatabaseLock);
    SQLite::Statement query = FDatabase.Prepare(qryUpdateSpamFlag);
    query.bind(":IsSpam", isSpam ? 1 : 0);
    query.bind(":ID", messageId);
    query.exec();
}

void TdmPop3Server::SetReason(int32_t messageId, int32_t reason) {
    std::scoped_lock lock(DatabaseLock);
    SQLite::Statement query = FDatabase.Prepare(qryUpdateReason);
    query.bind(":Reason", reason);
    query.bind(":ID", messageId);
    query.exec();
}

void TdmPop3Server::DeleteMessage(int32_t messageId) {
    std::scoped_lock lock(DatabaseLock);
    SQLite::Statement query = FDatabase.Prepare(qryDeleteMessage);
    query.bind(":ID", messageId);
    query.exec();
}

namespace {

// Sets or clears DeletedAt of each message, in one transaction. REQUIRES: DatabaseLock held.
void SetDeletedAt(platform::TDatabase& db, const std::vector<int32_t>& messageIds, std::optional<int64_t> when) {
    // One transaction covers every id. An empty `when` binds no value, which in SQLiteCpp stores
    // NULL, and that clears DeletedAt.
    platform::TTransaction transaction(db);
    SQLite::Statement query = db.Prepare(TdmPop3Server::qrySetDeletedAt);
    for (int32_t id : messageIds) {
        if (when)
            query.bind(":DeletedAt", *when);
        else
            query.bind(":DeletedAt");
        query.bind(":ID", id);
        query.exec();
        query.reset();
    }
    transaction.Commit();
}

int64_t SecondsSince1970(platform::TClockTime time) {
    // Whole seconds since the clock's epoch, truncated by duration_cast.
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

void TdmPop3Server::TrashMessages(const std::vector<int32_t>& messageIds) {
    // The time is read before DatabaseLock is taken, so waiting for the lock does not change the
    // stamp.
    const int64_t now = SecondsSince1970(FClock->Now());
    std::scoped_lock lock(DatabaseLock);
    SetDeletedAt(FDatabase, messageIds, now);
}

void TdmPop3Server::RestoreMessages(const std::vector<int32_t>& messageIds) {
    std::scoped_lock lock(DatabaseLock);
    SetDeletedAt(FDatabase, messageIds, std::nullopt);
}

int TdmPop3Server::PurgeDeleted() {
    // The cutoff is kKeepDeleted before now, in the same seconds as SetDeletedAt stores. exec
    // returns the number of rows the statement changed, and that count is passed on.
    const int64_t before = SecondsSince1970(FClock->Now() - kKeepDeleted);
    std::scoped_lock lock(DatabaseLock);
    SQLite::Statement query = FDatabase.Prepare(qryPurgeDeleted);
    query.bind(":Before", before);
    return query.exec();
}

void TdmPop3Server::GetSpamBoxLogin(int32_t userId, std::string& userName, std::string& password) {
    // The outputs are cleared first, so a user without a row gets two empty strings.
    userName.clear();
    password.clear();
    std::scoped_lock lock(DatabaseLock);
    SQLite::Statement query = FDatabase.Prepare(qryGetUserSpam);
    query.bind(":ID", userId);
    if (!query.executeStep()) return;
    userName = query.getColumn("SpamUserName").getString();
    password = query.getColumn("SpamPassword").getString();
}

void TdmPop3Server::SetSpamBoxLogin(int32_t userId, const std::string& userName, const std::string& password) {
    // Hashing takes a while: done before DatabaseLock is taken.
    std::optional<std::string> hash;
    // An empty password is stored as NULL, not as a hash of "". VerifyLogin then reads the NULL as
    // a value that is not a hash, so no password opens that spam box.
    if (!password.empty()) hash = platform::HashPassword(password);
    std::scoped_lock lock(DatabaseLock);
    platform::TTransaction transaction(FDatabase);
    SQLite::Statement update = FDatabase.Prepare(qryUpdUserSpam);
    update.bind(":SpamUserName", userName);
    if (hash)
        update.bind(":SpamPassword", *hash);
    else
        update.bind(":SpamPassword");
    update.bind(":ID", userId);
    // An update that changed no row means the user has no row yet; the insert is made in the same
    // transaction.
    if (update.exec() == 0) {
        SQLite::Statement insert = FDatabase.Prepare(qryInsertUser);
        insert.bind(":ID", userId);
        insert.bind(":SpamUserName", userName);
        if (hash)
            insert.bind(":SpamPassword", *hash);
        else
            insert.bind(":SpamPassword");
        insert.exec();
    }
    transaction.Commit();
}

void TdmPop3Server::ComposeReply(std::string& From, std::string& To, int32_t TemplateId, const std::string& DateText,
                                 std::string& Body, std::string& Subject) {
    std::optional<shared::TReplyTemplate> replyTemplate;
    {
        // The templates live in the data directory, not beside the mail tables.
        std::scoped_lock lock(DatabaseLock);
        // The data-directory database is opened for each call, and DatabaseLock is held while the
        // template is looked up.
        platform::TDatabase data(platform::FromShortString(shared::EngineBinding.EngineSettings.DataDirectory));
        replyTemplate = shared::LookupReplyTemplate(data, TemplateId);
    }
    shared::ComposeFromTemplate(replyTemplate, From, To, DateText, Body, Subject);
}

uint32_t TdmPop3Server::TessaryPop3ServerCheckUser(const std::string& userName, const std::string& password) {
    return CheckLogin(userName, password);
}

uint32_t TdmPop3Server::TessaryPop3ServerCheckKnownUser(const std::string& userName, const std::string& password) {
    return CheckKnownLogin(userName, password);
}

// The pointer is returned after the list lock is released. Only Disconnect removes sessions, and
// the server never runs two handlers of one connection at once. An unknown tag, such as 0 before
// any login, gives null.
Pop3Session* TdmPop3Server::FindSession(uint32_t tag) {
    std::scoped_lock lock(SessionList.Lock);
    for (const std::unique_ptr<Pop3Session>& session : SessionList.Items)
        if (session->SessionId == tag) return session.get();
    return nullptr;
}

void TdmPop3Server::TessaryPop3ServerSTAT(TPop3Connection& connection) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    auto [count, size] = LiveTotals(*session);
    // Example: entries of 100, 200 and 300 octets with #2 marked give "+OK 2 400".
    connection.WriteLine(FormatText(kStatFormat, {Decimal(count), Decimal(size)}));
}

void TdmPop3Server::TessaryPop3ServerLIST(TPop3Connection& connection, int32_t number) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    // Number 0 takes this branch and gets "no such message"; only -1 (absent or unreadable) lists
    // every message.
    if (number >= 0) {
        if (const MaildropEntry* entry = LiveEntry(connection, *session, number))
            connection.WriteLine(std::string(kOkPrefix) + NumberOf(*entry) + " " + Decimal(entry->Size));
        return;
    }
    auto [count, size] = LiveTotals(*session);
    // The list is built in one string, and WriteLine adds the CR LF after the final ".". Example:
    // 1 (120 octets), 2 marked, 3 (80) give "+OK 2 messages (200 octets)", "1 120", "3 80", ".".
    std::string reply = FormatText(kListHeadFormat, {Decimal(count), Decimal(size)}) + "\r\n";
    for (const MaildropEntry& entry : session->Messages)
        if (!entry.Deleted) reply += FormatText(kListLineFormat, {NumberOf(entry), Decimal(entry.Size)}) + "\r\n";
    reply += kEndOfList;
    connection.WriteLine(reply);
}

void TdmPop3Server::SendMessage(TPop3Connection& connection, int32_t number, int32_t bodyLines) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    const MaildropEntry* entry = LiveEntry(connection, *session, number);
    if (entry == nullptr) return;
    // One copy of the message is read under the lock and sent after it is released, in pieces. A message
    // that another session has deleted meanwhile is sent without lines.
    std::string message;
    {
        std::scoped_lock lock(DatabaseLock);
        SQLite::Statement query = FDatabase.Prepare(qryGetSingleMsg);
        query.bind(":DB_ID", entry->MessageId);
        // If the row is gone or its blob is null, the message stays empty and only the status line
        // and "." follow.
        if (query.executeStep()) {
            SQLite::Column data = query.getColumn("Data");
            const void* bytes = data.getBlob();
            if (bytes != nullptr) message.assign(static_cast<const char*>(bytes), data.getBytes());
        }
    }
    // The octet count is the Size from the maildrop snapshot, not the length of the data just
    // read.
    connection.WriteMessage(std::string(kOkPrefix) + Decimal(entry->Size) + std::string(kOctetsSuffix),
                            std::move(message), bodyLines);
}

void TdmPop3Server::TessaryPop3ServerRETR(TPop3Connection& connection, int32_t number) {
    // kAllLines makes WriteMessage send the whole message, where TOP passes the client's line
    // count.
    SendMessage(connection, number, kAllLines);
}

void TdmPop3Server::TessaryPop3ServerTOP(TPop3Connection& connection, int32_t number, int32_t lines) {
    SendMessage(connection, number, lines);
}

void TdmPop3Server::TessaryPop3ServerDELE(TPop3Connection& connection, int32_t number) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    // The range is the whole maildrop, marked entries included. The mark lives only in memory:
    // nothing leaves the tables unless the session ends in Update, and RSET undoes it.
    if (number < 1 || number > static_cast<int64_t>(session->Messages.size())) {
        connection.WriteLine(kInvalidMessageNumber);
        return;
    }
    session->Messages[number - 1].Deleted = true;
    connection.WriteLine(kMessageDeleted);
}

void TdmPop3Server::TessaryPop3ServerUIDL(TPop3Connection& connection, int32_t number) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    // The unique id is the message's database id, so it stays the same across sessions even when
    // message numbers shift. Numbers 0 and -1 both get the full list.
    if (number >= 1) {
        if (const MaildropEntry* entry = LiveEntry(connection, *session, number))
            connection.WriteLine(std::string(kOkPrefix) + NumberOf(*entry) + " " + Decimal(entry->MessageId));
        return;
    }
    std::string reply = std::string(kOk) + "\r\n";
    for (const MaildropEntry& entry : session->Messages)
        if (!entry.Deleted) reply += NumberOf(entry) + " " + Decimal(entry.MessageId) + "\r\n";
    reply += kEndOfList;
    connection.WriteLine(reply);
}

void TdmPop3Server::TessaryPop3ServerRSET(TPop3Connection& connection) {
    Pop3Session* session = FindSession(connection.Tag);
    if (session == nullptr) return;
    // Every mark is cleared, so all the messages are live again.
    for (MaildropEntry& entry : session->Messages) entry.Deleted = false;
    connection.WriteLine(kOk);
}

void TdmPop3Server::TessaryPop3ServerDisconnect(TPop3Connection& connection) {
    std::unique_ptr<Pop3Session> session;
    {
        // The session is moved out under the list lock, so later FindSession calls miss it. The
        // deletions are then committed after that lock is released, and the session is freed at
        // the end of the function.
        std::scoped_lock lock(SessionList.Lock);
        auto found = std::find_if(SessionList.Items.begin(), SessionList.Items.end(),
                                  [&connection](const auto& s) { return s->SessionId == connection.Tag; });
        if (found == SessionList.Items.end()) return;
        session = std::move(*found);
        SessionList.Items.erase(found);
    }
    // Only a connection that ended with QUIT deletes what it marked.
    if (connection.State == TPop3State::Update) CommitDeletions(session->Messages);
}

}  // namespace proxy
