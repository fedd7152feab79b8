#pragma once
// The store side of one fetch run: the account's ledger of the messages already stored while they are still
// on the server, and the run's messages waiting to be written.
//
// Exactly once: a message row and its ledger entry are written in one transaction, so after any crash
// either both exist or neither does. A run that finds a message's key in the ledger deletes it upstream
// without storing it again. Entries go after a QUIT that succeeded, once the server no longer holds their
// message (it was deleted, or no longer listed), so the ledger stays as small as the upstream mailbox and no
// key outlives its message: a server may give a deleted message's unique id to a new one. A change of the
// account's server, port or user name forgets all its entries (a trigger of the mail tables): the keys of
// one mailbox say nothing about another's messages.
//
// Durable before QUIT: the rows of a run are written in few transactions (Flush, and whenever the pending
// batch is full or old); the connection is synchronous=FULL, so each commit is on disk when it returns. The
// run flushes before it sends the QUIT that deletes upstream; until then the server keeps every message, so
// a crash loses nothing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/Clock.h"
#include "proxy/MessageHeader.h"

namespace proxy {

class TdmPop3Server;

// One message of a run, waiting to be written.
struct TFetchedMessage {
    std::string Data;     // the whole message as stored, lines ended with CR LF
    bool IsSpam = false;  // stored in the spam box
    bool Junk = false;    // judged junk (in the spam box, or marked in the inbox)
    TMessageHeader Header;
    std::string Key;     // its ledger key
    int32_t Reason = 0;  // why the engine judged it as it did: a TVerdictReason
    int32_t Score = -1;  // the classifier's score in thousandths; -1 when it did not judge
};

// One per fetch run. Its thread asks what is stored while the run's judge (FetchJudge.h) adds messages; the
// rest is the run's thread's alone. Every write takes Server's DatabaseLock.
class TFetchStore {
public:
    static constexpr std::string_view qryGetLedger = "select MessageKey from fetchledger where AccountID=:AccountID";
    static constexpr std::string_view qryInsertLedger =
        "insert into fetchledger (AccountID, MessageKey) values (:AccountID, :MessageKey)";
    static constexpr std::string_view qryDeleteLedger =
        "delete from fetchledger where AccountID=:AccountID and MessageKey=:MessageKey";
    static constexpr std::string_view qryGetStlsAccount = "select 1 from stlsaccounts where AccountID=:AccountID";
    static constexpr std::string_view qryInsertStlsAccount = "insert into stlsaccounts (AccountID) values (:AccountID)";

    // A batch is written when it holds this many messages: one sync for many small ones.
    static constexpr std::size_t kBatchMessages = 500;
    // ... or this many octets: what waits in memory stays small, and a large message is written on its own.
    static constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;
    // ... or when its first message has waited this long, so that a slow server's mail shows up as it comes.
    static constexpr std::chrono::seconds kBatchAge{2};

    // Reads the ledger of `accountId` and whether its server offered STLS before. Throws when they cannot be
    // read.
    TFetchStore(TdmPop3Server& server, platform::TClock& clock, int32_t accountId);

    // The ledger key of a message that the server lists with unique id `uid` (UIDL).
    static std::string KeyOfUniqueId(std::string_view uid);
    // The ledger key of a message without a unique id of its own (none, or one the listing gives several
    // messages): a hash of that id, its header block and its size. Two messages share it only when their
    // ids, their headers byte for byte and their sizes are equal.
    static std::string KeyOfHeader(std::string_view headerBlock, int64_t size, std::string_view uniqueId = {});

    // True when the account's server has offered STLS (since its settings were last saved).
    bool ServerOfferedStls() const { return FServerOfferedStls; }
    // Notes that the account's server offers STLS.
    void NoteStlsOffered();

    // True when a message of that key is stored already (in the ledger or waiting in this run's batch).
    bool Stored(const std::string& key) const;
    // Takes a message to store; writes the batch when it is full or old. Throws what Flush throws.
    void Add(TFetchedMessage message);
    // Writes every waiting message with its ledger entry in one transaction, on disk when this returns.
    // Throws std::runtime_error ("cannot store the mail: ...") when the database fails (a full disk, a
    // read-only folder); nothing of the batch is then written.
    void Flush();
    // After a QUIT that succeeded: forgets the ledger entries whose keys are not in `kept`, the keys of the
    // messages the server listed at the start of the run and still holds (the run did not delete them).
    void Forget(const std::unordered_set<std::string>& kept);

private:
    TdmPop3Server& FServer;
    platform::TClock& FClock;
    int32_t FAccountId;
    bool FServerOfferedStls = false;
    mutable std::mutex FLedgerLock;
    std::unordered_set<std::string> FLedger;  // guarded by FLedgerLock: the keys stored, in the database or the batch
    std::vector<TFetchedMessage> FBatch;
    std::size_t FBatchBytes = 0;
    platform::TClockTime FBatchStarted;
};

}  // namespace proxy
