/*
 * Keeps one account's record of what it has stored. The constructor loads the ledger of message
 * keys and Stored answers from it. Add queues a fetched message and marks its key at once, and
 * Flush writes the batch with its ledger rows in one transaction under the server's DatabaseLock.
 * FLedgerLock guards only the in-memory ledger, so Stored can be asked while a batch is being
 * written. Forget drops the ledger keys of messages the server no longer holds.
 */
#include "proxy/FetchStore.h"

#include <sodium.h>

#include <stdexcept>

#include "platform/TableStore.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"

namespace proxy {

namespace {

constexpr std::string_view kUniqueIdKey = "uidl:";
constexpr std::string_view kHeaderKey = "head:";
// 128 bits of BLAKE2b: no two different headers of one mailbox meet by chance.
constexpr std::size_t kHeaderHashBytes = 16;

}  // namespace

TFetchStore::TFetchStore(TdmPop3Server& server, platform::TClock& clock, int32_t accountId)
    : FServer(server), FClock(clock), FAccountId(accountId) {
    std::scoped_lock lock(FServer.DatabaseLock);
    SQLite::Statement query = FServer.Database().Prepare(qryGetLedger);
    query.bind(":AccountID", FAccountId);
    while (query.executeStep()) FLedger.insert(query.getColumn("MessageKey").getString());
    SQLite::Statement stls = FServer.Database().Prepare(qryGetStlsAccount);
    stls.bind(":AccountID", FAccountId);
    // A row for the account means its server offered STLS on an earlier run.
    FServerOfferedStls = stls.executeStep();
}

void TFetchStore::NoteStlsOffered() {
    // Writes the row only when none was loaded or already written by this store.
    if (FServerOfferedStls) return;
    std::scoped_lock lock(FServer.DatabaseLock);
    SQLite::Statement insert = FServer.Database().Prepare(qryInsertStlsAccount);
    insert.bind(":AccountID", FAccountId);
    insert.exec();
    FServerOfferedStls = true;
}

std::string TFetchStore::KeyOfUniqueId(std::string_view uid) { return std::string(kUniqueIdKey) + std::string(uid); }

// The key is the prefix, the 32 hex digits of the 16-byte hash, a colon and the size; for a size
// of 2048 it ends in ":2048".
std::string TFetchStore::KeyOfHeader(std::string_view headerBlock, int64_t size, std::string_view uniqueId) {
    unsigned char hash[kHeaderHashBytes];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    // The id and a line end ahead of the header (no header line is empty); a message without one hashes as
    // its header alone, as the keys of earlier versions do.
    if (!uniqueId.empty()) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(uniqueId.data()), uniqueId.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("\r\n"), 2);
    }
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(headerBlock.data()), headerBlock.size());
    crypto_generichash_final(&state, hash, sizeof hash);
    // Two hex digits per byte plus the terminating NUL make 33 characters.
    char hex[2 * kHeaderHashBytes + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return std::string(kHeaderKey) + hex + ":" + std::to_string(size);
}

bool TFetchStore::Stored(const std::string& key) const {
    std::scoped_lock lock(FLedgerLock);
    return FLedger.contains(key);
}

// The key enters the ledger before the batch is written, so a Stored asked in the meantime skips
// the message; Flush takes the key out again if the write fails. The limits are checked only here,
// so a batch older than kBatchAge waits for the next Add or an explicit Flush.
void TFetchStore::Add(TFetchedMessage message) {
    if (FBatch.empty()) FBatchStarted = FClock.Now();
    FBatchBytes += message.Data.size();
    {
        std::scoped_lock lock(FLedgerLock);
        FLedger.insert(message.Key);
    }
    FBatch.push_back(std::move(message));
    if (FBatch.size() >= kBatchMessages || FBatchBytes >= kBatchBytes || FClock.Now() - FBatchStarted >= kBatchAge)
        Flush();
}

void TFetchStore::Flush() {
    if (FBatch.empty()) return;
    TdmPop3Server::TMailStored stored;
    stored.AccountId = FAccountId;
    try {
        std::scoped_lock lock(FServer.DatabaseLock);
        platform::TDatabase& db = FServer.Database();
        platform::TTransaction transaction(db);
        SQLite::Statement insert = db.Prepare(TdmPop3Server::qryInsertMsg);
        SQLite::Statement remember = db.Prepare(qryInsertLedger);
        for (const TFetchedMessage& message : FBatch) {
            insert.bind(":UserID", CurrentUserId.load());
            insert.bind(":AccountID", FAccountId);
            // The exact size of what is stored, as the local server reports it to the mail programs: the
            // server's LIST size no longer fits once the subject is marked.
            insert.bind(":Size", static_cast<int64_t>(message.Data.size()));
            // Bound without a copy: the message is held once more only in SQLite's pages.
            insert.bindNoCopy(":Data", message.Data.data(), static_cast<int>(message.Data.size()));
            insert.bind(":Subject", message.Header.Subject);
            insert.bind(":Sender", message.Header.Sender);
            if (message.Header.Date)
                insert.bind(":Date", platform::FormatStoredDateTime(*message.Header.Date));
            else
                insert.bind(":Date");
            insert.bind(":IsSpam", message.IsSpam ? 1 : 0);
            ++(message.Junk ? stored.Junk : stored.Good);
            insert.bind(":Reason", message.Reason);
            insert.bind(":Score", message.Score);
            insert.exec();
            // reset lets the prepared statement run again for the next message. Every parameter is
            // bound anew each time.
            insert.reset();
            remember.bind(":AccountID", FAccountId);
            remember.bind(":MessageKey", message.Key);
            remember.exec();
            remember.reset();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        // The batch's keys are not stored after all: a later Stored must not skip them.
        {
            std::scoped_lock lock(FLedgerLock);
            for (const TFetchedMessage& message : FBatch) FLedger.erase(message.Key);
        }
        // The failed batch is dropped rather than kept for a later Flush.
        FBatch.clear();
        FBatchBytes = 0;
        throw std::runtime_error(std::string("cannot store the mail: ") + error.what());
    }
    FBatch.clear();
    FBatchBytes = 0;
    // Called only for a batch that committed, and only after the try block has released
    // DatabaseLock.
    FServer.NoteMailStored(stored);
}

// Keys are gathered under FLedgerLock and deleted from the table in one transaction. They are
// erased from memory only after the commit, so a delete that throws leaves the in-memory ledger as
// it was.
void TFetchStore::Forget(const std::unordered_set<std::string>& kept) {
    std::vector<std::string> gone;
    {
        std::scoped_lock lock(FLedgerLock);
        for (const std::string& key : FLedger)
            if (!kept.contains(key)) gone.push_back(key);
    }
    if (gone.empty()) return;
    std::scoped_lock lock(FServer.DatabaseLock);
    platform::TDatabase& db = FServer.Database();
    platform::TTransaction transaction(db);
    SQLite::Statement remove = db.Prepare(qryDeleteLedger);
    for (const std::string& key : gone) {
        remove.bind(":AccountID", FAccountId);
        remove.bind(":MessageKey", key);
        remove.exec();
        remove.reset();
    }
    transaction.Commit();
    std::scoped_lock ledgerLock(FLedgerLock);
    for (const std::string& key : gone) FLedger.erase(key);
}

}  // namespace proxy
