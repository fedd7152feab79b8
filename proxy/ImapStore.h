#pragma once
// What the mail tables keep of the accounts filtered in place over IMAP: the account's IMAP settings (table
// imapaccounts; an account with a row there is an IMAP account), and the watch's ledger: per watched folder the
// UIDVALIDITY last seen and where judging began (imapfolders), and every message judged with its verdict
// (imapjudged).
//
// Each message once: a verdict's row and the message's UID go in one statement, written after the message is
// where the verdict puts it (moved to the junk folder, or left alone). A crash before it leaves the message to
// be judged again; after it, the ledger knows it. After a change of a folder's UIDVALIDITY the UIDs mean
// nothing any more, and a message is known by its key (its Message-ID and size).
//
// Every function works on a connection of the mail tables. REQUIRES: the caller serialises that connection
// (TdmPop3Server::DatabaseLock held for the module's). Throws SQLite::Exception on a database error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/TableStore.h"

namespace proxy {

// The folder an IMAP account watches unless told otherwise.
inline constexpr const char* kDefaultWatchedFolder = "INBOX";
// The junk folder made where the server names none by its special use and the account names none either.
inline constexpr const char* kDefaultJunkFolder = "Junk";

// The most days back that the first judging of an IMAP account's folders reaches.
inline constexpr int32_t kMaxJudgeDays = 3650;

struct TImapAccount {
    std::vector<std::string> Folders{kDefaultWatchedFolder};  // UTF-8 names
    std::string JunkFolder;  // empty: the \Junk special-use folder, else kDefaultJunkFolder
    int32_t JudgeDays = 0;   // mail already in a folder that the first judging takes, in days (0: none)
};

// The folders of a list as the user writes it ("INBOX, Lists/Work"): split at the commas, each trimmed of spaces,
// empty ones dropped.
std::vector<std::string> ParseFolderList(const std::string& text);
// The folders as the user writes them, joined by ", ".
std::string FolderListText(const std::vector<std::string>& folders);

// The account's IMAP settings, or nothing for a POP3 account.
std::optional<TImapAccount> ReadImapAccount(platform::TDatabase& db, int32_t accountId);
void SaveImapAccount(platform::TDatabase& db, int32_t accountId, const TImapAccount& account);
// The account is a POP3 account again (its ledger goes too).
void RemoveImapAccount(platform::TDatabase& db, int32_t accountId);

struct TImapFolderState {
    uint32_t UidValidity = 0;
    uint32_t FirstUid = 0;     // the lowest UID the watch judges under this UIDVALIDITY
    std::string WatchedSince;  // "YYYY-MM-DD HH:MM:SS" local time
    uint64_t ModSeq = 0;       // the folder's HIGHESTMODSEQ at the last look; 0 where the server counts no changes
};
std::optional<TImapFolderState> ReadImapFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder);
void SaveImapFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                    const TImapFolderState& state);

// One judged message.
struct TImapVerdict {
    std::string Folder;  // where it was judged
    uint32_t UidValidity = 0;
    uint32_t Uid = 0;
    std::string Key;  // KeyOfImapMessage
    std::string Sender, Subject;
    std::string MsgDate;  // "YYYY-MM-DD HH:MM:SS", empty when the message has no readable date
    bool Junk = false;
    int32_t Reason = 0;
    int32_t Score = -1;
    std::string Judged;  // "YYYY-MM-DD HH:MM:SS"
};
// The key of a message for the time its UID means nothing: a hash of the fields that name it and its size. The
// fields are its Message-ID header field as a server's BODY[HEADER.FIELDS (MESSAGE-ID)] gives it, read from
// `message`, its text or as much of it as was read (which holds the header).
std::string KeyOfImapMessage(std::string_view message, uint64_t size);

// The UIDs judged in `folder` under `uidValidity`, each with whether it is junk.
std::unordered_map<uint32_t, bool> JudgedVerdicts(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                                                  uint32_t uidValidity);
// The account's last verdicts on messages by their keys, one query prepared for the many lookups of a look. Call Of
// under the lock that keeps the connection's transactions apart, and only while `db` lives.
class TLastVerdicts {
public:
    struct TVerdict {
        bool Junk = false;
        int32_t Reason = 0;
        int32_t Score = -1;
    };
    TLastVerdicts(platform::TDatabase& db, int32_t accountId);
    // The last verdict on a message of `key` (in any folder); nothing when none was recorded.
    std::optional<TVerdict> Of(const std::string& key);

private:
    SQLite::Statement FQuery;
    // The account had no verdict yet (its first look): nothing to look up.
    bool FNone = false;
};
// Records verdicts (a second record of the same folder, UIDVALIDITY and UID changes nothing).
void RecordImapVerdicts(platform::TDatabase& db, int32_t accountId, std::span<const TImapVerdict> verdicts);
inline void RecordImapVerdict(platform::TDatabase& db, int32_t accountId, const TImapVerdict& verdict) {
    RecordImapVerdicts(db, accountId, std::span(&verdict, 1));
}
// The account's verdicts, the latest first, at most `limit`.
std::vector<TImapVerdict> ReadImapVerdicts(platform::TDatabase& db, int32_t accountId, int limit);
// The verdicts as the window lists them: one per message of the watched `folders` (its latest record there, which
// names where a good message is now), the latest judged first, at most `limit`. The records of Varnok's own
// moves into the junk folder and of what the user moved there are not among them.
std::vector<TImapVerdict> ReadLatestImapVerdicts(platform::TDatabase& db, int32_t accountId,
                                                 const std::vector<std::string>& folders, int limit);
// The latest record of a message of `key` in `folder`: where Varnok's own move put it there.
std::optional<TImapVerdict> VerdictInFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                                            const std::string& key);
// The recorded verdict of `verdict`'s folder, UIDVALIDITY and UID says `verdict`'s Junk and Reason.
void ChangeImapVerdict(platform::TDatabase& db, int32_t accountId, const TImapVerdict& verdict);

}  // namespace proxy
