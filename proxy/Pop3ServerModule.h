#pragma once
// The proxy data module: the mail tables (accounts, messages, users), the lock that serialises them, the
// shared lists of the proxy, the login and maildrop operations and the local POP3 server with its handlers.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/ControlSocket.h"
#include "platform/TableStore.h"
#include "proxy/Pop3Server.h"
#include "proxy/ProxyState.h"

namespace proxy {

class TPop3ReadThread;
class TImapWatcher;
struct TImapAccount;

// One message of a maildrop.
struct MaildropEntry {
    int32_t Ordinal = 0;    // position in the maildrop from 0; the POP3 message number is Ordinal + 1
    int32_t MessageId = 0;  // messages.ID, also the message's unique-id in UIDL
    bool Deleted = false;   // marked by DELE, cleared by RSET
    int64_t Size = 0;       // messages.Size: the exact octet count that RETR sends before dot-stuffing
};

// One logged-in POP3 connection.
struct Pop3Session {
    uint32_t SessionId = 0;
    int32_t AccountId = 0;                // accounts.ID of the local login used; 0 for the spam-box login
    int32_t UserId = 0;                   // accounts.UserID of that account, or users.ID for the spam-box login
    std::vector<MaildropEntry> Messages;  // fixed at login; only the Deleted marks change
};

// One accounts row of the user, as the account list and the main window read it. Text fields keep at most
// the capacity noted. The account's fetch thread joins the record when the proxy fetches accounts.
struct AccountRecord {
    int32_t ID = 0;
    bool Active = true;
    std::string Description;        // 80
    std::string RealName;           // 200, column "Real Name"
    std::string EmailAddress;       // 200, column "Email Address"
    std::string Pop3ServerName;     // 200
    std::string Pop3UserName;       // 200
    std::string Pop3Password;       // 200, readable; empty when Pop3PasswordLost
    bool Pop3PasswordLost = false;  // the stored password is encrypted with a key that is lost or changed
    uint16_t Pop3Port = 0;
    int32_t Pop3Timeout = 0;      // seconds
    uint16_t ConnectionType = 0;  // 0 direct, 1 dial-up
    bool DialUpAutoConnect = false;
    std::string DialUpConnection;  // 200
    std::string DialUpUserName;    // 200
    std::string DialUpPassword;    // 200
    bool DialUpStayConnected = false;
    uint16_t ChkType = 0;
    int32_t ChkIntervalHour = 0;
    int32_t ChkIntervalMinutes = 0;
    double ChkDailyAt = 0;  // only its time of day counts
    bool ChkOnStartUp = false;
    bool ChkOnConnect = false;
    std::string LocalUserName;          // 200
    std::string LocalPassword;          // 200, the stored hash
    TPop3ReadThread* Thread = nullptr;  // the account's fetch thread; the data module owns it
};

// The logins verified lately, so that a mail program that logs in every few minutes costs one Argon2id
// verification an hour instead of one per login. An entry is a keyed hash (BLAKE2b under a random key of this
// process) of the user name, the password and the stored hash that it verified against: it reveals nothing of the
// password to one who reads it without the key, it is gone with the process, and a changed stored password (a new
// hash) never matches it again. Thread-safe.
class TLoginCache {
public:
    // How long a verification is remembered, and how many are.
    static constexpr std::chrono::hours kLifetime{1};
    static constexpr std::size_t kMaxEntries = 256;

    TLoginCache();
    // Whether `password` verified against `stored` for `userName` within kLifetime before `now`.
    bool Contains(const std::string& userName, const std::string& password, const std::string& stored,
                  platform::TClockTime now);
    // Remembers that `password` verified against `stored` for `userName` at `now`; the entry remembered longest
    // ago makes room when it is full.
    void Add(const std::string& userName, const std::string& password, const std::string& stored,
             platform::TClockTime now);

private:
    using TKey = std::array<unsigned char, 32>;
    TKey KeyOf(const std::string& userName, const std::string& password, const std::string& stored) const;

    std::array<unsigned char, 32> FSecret;
    std::mutex FLock;
    std::map<TKey, platform::TClockTime> FVerifiedAt;  // guarded by FLock
};

// A list of owned records with its own lock.
template <class T>
struct TLockedList {
    std::mutex Lock;
    std::vector<std::unique_ptr<T>> Items;  // guarded by Lock
};

// The proxy data module, one instance while the proxy runs. Thread-safe as its locks say:
//
// Lock order. AccountList.Lock or SessionList.Lock may be taken before DatabaseLock, never while holding it;
// the two list locks are never held together. No network write happens while DatabaseLock is held, so that a
// slow mail program holds up neither the fetch threads nor the main window.
//
// A session is read and changed only by the connection that carries its SessionId: SessionList.Lock guards
// the list's membership (append, find, remove), not the sessions' contents, and a command's reply is written
// after the lock is released, so one slow mail program does not stop the others.
class TdmPop3Server final : public TPop3ServerEvents {
public:
    // The statements of the module. Every one runs under DatabaseLock, from binding its parameters until it
    // is reset or destroyed.
    // A message the user deleted in the window (DeletedAt set) is in neither list, so no mail program is served
    // it either, until it is restored or purged.
    static constexpr std::string_view qryGetMessageList =
        "Select ID as DB_ID, Size, Subject, Sender, Date from Messages where UserID=:ID and AccountID=:AccountID "
        "and IsSpam=False and DeletedAt is null";
    static constexpr std::string_view qryGetSpamList =
        "Select ID as DB_ID, Size, Subject, Sender, Date from Messages where UserID=:ID and IsSpam=True "
        "and DeletedAt is null";
    // The messages the user deleted in the window, most recently deleted first. DeletedAt is in seconds since
    // 1970 (UTC).
    static constexpr std::string_view qryGetDeletedList =
        "Select ID as DB_ID, AccountID, IsSpam, Size, Subject, Sender, Date, DeletedAt from Messages "
        "where UserID=:ID and DeletedAt is not null order by DeletedAt desc, ID desc";
    static constexpr std::string_view qrySetDeletedAt = "update Messages set DeletedAt=:DeletedAt where ID=:ID";
    static constexpr std::string_view qryPurgeDeleted =
        "delete from Messages where DeletedAt is not null and DeletedAt<=:Before";
    static constexpr std::string_view qryGetSingleMsg = "Select ID, Data from Messages where ID=:DB_ID";
    static constexpr std::string_view qryDeleteMsg = "Delete from Messages where ID=:ID";
    static constexpr std::string_view qryInsertMsg =
        "insert into Messages (UserID, AccountID, Size, Data, Subject, Sender, Date, IsSpam, Reason, Score) values "
        "(:UserID, :AccountID, :Size, :Data, :Subject, :Sender, :Date, :IsSpam, :Reason, :Score)";
    // Why a message is where it is: the engine's verdict when it was fetched (a TVerdictReason) or the user's rule
    // since, and the classifier's score in thousandths (-1: it did not judge). Both null in rows stored before
    // they were kept.
    static constexpr std::string_view qryGetMessageVerdict = "select Reason, Score from Messages where ID=:DB_ID";
    static constexpr std::string_view qryUpdateReason = "update Messages set Reason=:Reason where ID=:ID";
    static constexpr std::string_view qryGetAccount =
        "select ID, Active, Description, \"Real Name\", \"Email Address\", Pop3ServerName, Pop3UserName, "
        "Pop3Password, Pop3Port, Pop3Timeout, ConnectionType, DialUpAutoConnect, DialUpConnection, DialUpUserName, "
        "DialUpPassword, DialUpStayConnected, ChkType, ChkIntervalHour, ChkIntervalMinutes, ChkDailyAt, "
        "ChkOnStartUp, ChkOnConnect, LocalUserName, LocalPassword from Accounts where UserID=:UserID";
    static constexpr std::string_view qryGetAccountList = "select ID, Description from Accounts";
    static constexpr std::string_view qryUpdateSpamFlag = "Update Messages Set IsSpam=:IsSpam where ID=:ID";
    static constexpr std::string_view qryDeleteMessage = "Delete from Messages where ID=:ID";
    static constexpr std::string_view qryGetUserSpam = "select SpamUserName, SpamPassword from Users where ID=:ID";
    // The login candidates for a user name, in the order in which they are tried: the accounts whose local
    // login has that name (by ID), then the users whose spam-box login has it. Names compare exactly.
    static constexpr std::string_view qryCheckUsers =
        "select 1 as Kind, UserID, ID as AccountID, LocalPassword as StoredPassword from Accounts "
        "where LocalUserName=:UserName "
        "union all select 2, ID, 0, SpamPassword from Users where SpamUserName=:UserName "
        "order by Kind, AccountID, UserID";
    // Stores the spam-box login of one users row; a null :SpamPassword keeps the stored password.
    static constexpr std::string_view qryUpdUserSpam =
        "update Users set SpamUserName=:SpamUserName, SpamPassword=coalesce(:SpamPassword, SpamPassword) "
        "where ID=:ID";
    // Makes the users row that a spam-box login needs; its own name and password serve no login.
    static constexpr std::string_view qryInsertUser =
        "insert into Users (ID, UserName, Password, SpamUserName, SpamPassword) "
        "values (:ID, '', '', :SpamUserName, :SpamPassword)";

    // Opens the mail tables (platform::MailTablesDirectory()'s mail file) and readies the POP3 server (not listening
    // yet). Throws when the database cannot be opened.
    TdmPop3Server();
    // Stops the POP3 server first, so that every connection has ended before the tables close.
    ~TdmPop3Server() override;

    // Serialises every statement on the mail tables, by every thread of the library.
    std::mutex DatabaseLock;
    // REQUIRES: DatabaseLock held.
    platform::TDatabase& Database() { return FDatabase; }
    // One entry per logged-in POP3 connection.
    TLockedList<Pop3Session> SessionList;
    // One entry per account of the user.
    TLockedList<AccountRecord> AccountList;
    // The next SessionId: 1 after creation, never 0; after 4294967291 it starts again at 1. Guarded by
    // DatabaseLock.
    uint32_t NextSessionId = 1;

    // The local POP3 server; its handlers are this module's. Started and stopped by the module's owner.
    TPop3Server TessaryPop3Server{*this};

    // Opens a session for a login and returns its SessionId, or 0 when no candidate's stored password verifies.
    // An account's local login wins over a spam-box login of the same name and password. The candidates are
    // read under DatabaseLock and their hashes verified after it is released, at most kVerifySlots at once
    // across all connections, unless the login cache holds the verification; a user name without candidates
    // costs one verification too, so that it takes the time of a wrong password. Thread-safe.
    // REQUIRES: DatabaseLock and the list locks not held.
    uint32_t CheckLogin(const std::string& userName, const std::string& password);
    // As CheckLogin, but without verifying any hash: a session only when the login cache holds the verification
    // of the first candidate that CheckLogin would let in; else 0, and CheckLogin decides. Thread-safe.
    // REQUIRES: DatabaseLock and the list locks not held.
    uint32_t CheckKnownLogin(const std::string& userName, const std::string& password);
    // How many password hashes are verified at once. An Argon2id verification of the stored strength keeps a
    // processor busy for a noticeable part of a second and holds 64 MiB: one at a time keeps the proxy's memory
    // bounded, and clients guessing passwords on many connections queue here instead of starving the machine.
    static constexpr std::ptrdiff_t kVerifySlots = 1;
    // Appends the maildrop of an account's local login (AccountId != 0: its messages that are not spam) or of
    // the spam-box login (AccountId == 0: every spam message of the user) to `messages`, in ascending
    // messages.ID. REQUIRES: DatabaseLock held.
    void BuildMaildrop(int32_t userId, int32_t accountId, std::vector<MaildropEntry>& messages);
    // Deletes the messages marked Deleted from the tables, in one transaction, and removes their entries.
    // REQUIRES: DatabaseLock not held.
    void CommitDeletions(std::vector<MaildropEntry>& messages);
    // Moves a message between an inbox and the spam box. REQUIRES: DatabaseLock not held.
    void SetSpamFlag(int32_t messageId, bool isSpam);
    // Records why the message is where it is now (a TVerdictReason: the user's block or unblock rule). The score
    // stays. REQUIRES: DatabaseLock not held.
    void SetReason(int32_t messageId, int32_t reason);
    // REQUIRES: DatabaseLock not held.
    void DeleteMessage(int32_t messageId);
    // How long a message deleted in the window can be restored before PurgeDeleted removes it for good.
    static constexpr std::chrono::hours kKeepDeleted{24 * 30};
    // Moves the messages to the Deleted view, now by the module's clock: they leave their inbox or spam box and
    // every maildrop made from now on, and keep their account and spam flag for RestoreMessages. One
    // transaction. REQUIRES: DatabaseLock not held.
    void TrashMessages(const std::vector<int32_t>& messageIds);
    // Brings deleted messages back to where they were. One transaction. REQUIRES: DatabaseLock not held.
    void RestoreMessages(const std::vector<int32_t>& messageIds);
    // Removes for good the messages deleted kKeepDeleted or longer ago; returns how many. The proxy runs it at
    // its start and once a day. REQUIRES: DatabaseLock not held.
    int PurgeDeleted();
    // The spam-box user name and stored password value (a hash) of the users row; both empty when there is
    // no such row. REQUIRES: DatabaseLock not held.
    void GetSpamBoxLogin(int32_t userId, std::string& userName, std::string& password);
    // Sets the spam-box user name and stores a hash of `password` in the users row `userId`; an empty
    // password keeps the stored one. A missing row is made. REQUIRES: DatabaseLock not held.
    void SetSpamBoxLogin(int32_t userId, const std::string& userName, const std::string& password);

    // What one write of a fetch run stored, or, with RunEnded, how the run ended.
    struct TMailStored {
        int32_t AccountId = 0;
        int64_t Good = 0;  // messages stored as good mail
        int64_t Junk = 0;  // messages stored as junk (in the spam box, or marked in the inbox)
        // The run has ended (its last note, which stores nothing): well, or with Failure, the reason the tray
        // tells and FetchFailures keeps. A run cut by the proxy's stop sends none.
        bool RunEnded = false;
        std::string Failure;
        // Another program (the varnok command) changed the accounts or the stored mail: every view loads again.
        bool ChangedElsewhere = false;
        // An IMAP account's watch recorded verdicts on mail it leaves on the server (Junk of them moved to the
        // junk folder): no run to follow, nothing stored.
        bool InPlace = false;
    };
    using TMailStoredListener = std::function<void(const TMailStored&)>;
    // Calls `listener` after each write of fetched mail and at the end of each run, on the fetch thread, until
    // RemoveMailStoredListener
    // with the id returned. A listener must be quick (it holds up the fetch) and is called without any lock of
    // the module held. Thread-safe.
    int AddMailStoredListener(TMailStoredListener listener);
    // Once this returns, the listener is not called again. Thread-safe; not from within a listener.
    void RemoveMailStoredListener(int id);
    // A fetch run has written `stored`: the tray's icon signals it as the IconState setting says, and every
    // listener hears of it. REQUIRES: no lock of the module held.
    void NoteMailStored(const TMailStored& stored);
    // A fetch run of `accountId` has ended, with `failure` or (empty) well: noted in the accountstatus table
    // (NoteFetchEnded), and every listener hears of it with RunEnded. REQUIRES: no lock of the module held.
    void NoteRunEnded(int32_t accountId, const std::string& failure);
    // Every listener hears that another program changed the accounts or the mail (ChangedElsewhere).
    // REQUIRES: no lock of the module held.
    void NoteChangedElsewhere();

    // The bounce reply to a junk message, from template `TemplateId` of the replymessages table in the data
    // directory (EngineBinding's DataDirectory): on return From is the reply's sender, To its recipient (the
    // junk sender), Subject and Body its texts. Throws when the template lookup fails.
    // REQUIRES: DatabaseLock not held.
    void ComposeReply(std::string& From, std::string& To, int32_t TemplateId, const std::string& DateText,
                      std::string& Body, std::string& Subject);

    // The proxy's control, run on the host's main thread (ProxyControl.cpp).
    //
    // The proxy settings, read by ReadProxySettings when the proxy starts.
    TProxySettings Settings;
    // True until the first StartAccountThreads: only the threads of the start check at start-up.
    bool StartingUp = true;
    // The clock of the schedules and of the connection watch. REQUIRES: set before StartProxy.
    void SetClock(platform::TClock& clock) { FClock = &clock; }
    // Reads the settings, switches the POP3 server on, sets CurrentUserId, loads the accounts with their
    // threads and serves the control socket (ControlSocket.h; a proxy that cannot, as when another proxy of the
    // user serves it, says so and runs without). Throws when the server cannot listen or the accounts cannot be
    // read.
    void StartProxy();
    // Stops serving the control socket, stops every fetch thread (also those released earlier) and waits for
    // them, a run in progress finishing first, then switches the POP3 server off.
    void StopProxy();
    // Answers one request of the control socket (ControlSocket.h). Thread-safe.
    std::string ControlRequest(const std::string& request);
    // The eight proxy settings; HandleSpam counts as 0 when Pop3 / Active is false. A missing key changes
    // nothing.
    void ReadProxySettings();
    // Appends a record per accounts row of `UserId` to AccountList, then starts their threads.
    void LoadAccounts(int32_t UserId);
    // After a change of the accounts rows: ReleaseAccounts, then LoadAccounts of CurrentUserId. The main window
    // and the control socket call it; one reload at a time. Thread-safe.
    void ReloadAccounts();
    // A fetch thread for the account `record`, set up as its schedule and the proxy settings say, not started.
    std::unique_ptr<TPop3ReadThread> MakeFetchThread(const AccountRecord& record);
    // The watch of the IMAP account `record` with its IMAP settings, not started.
    std::unique_ptr<TImapWatcher> MakeImapWatcher(const AccountRecord& record, const TImapAccount& account);
    // A run of the account `accountId` has ended, with `failure` (empty: well): noted in the accountstatus table
    // at the clock's time, for those who ask later. A failure to note it is swallowed. REQUIRES: DatabaseLock
    // not held.
    void NoteFetchEnded(int32_t accountId, const std::string& failure);
    // Makes and starts a fetch thread for every record of AccountList.
    void StartAccountThreads();
    // Asks every record's thread to stop and empties AccountList; nothing waits for the threads here.
    void ReleaseAccounts();
    // Check requests: they ask the chosen threads for a check.
    void CheckAllAccounts();
    void CheckAccountById(int32_t ID);
    void CheckOnConnectAccounts();
    // The connection watch, every kCheckConnectInterval: the accounts that check on connection are checked
    // when the machine has come on line since the last tick.
    void tmrCheckConnectTimer();
    // PurgeDeleted, a failure ignored, and the next purge due in kPurgeInterval: at the start and then from the
    // connection watch.
    void PurgeDeletedMessages();
    static constexpr std::chrono::hours kPurgeInterval{24};
    static constexpr std::chrono::milliseconds kCheckConnectInterval{60000};

    // The POP3 handlers, run on the server's worker threads.
    uint32_t TessaryPop3ServerCheckUser(const std::string& userName, const std::string& password) override;
    uint32_t TessaryPop3ServerCheckKnownUser(const std::string& userName, const std::string& password) override;
    void TessaryPop3ServerSTAT(TPop3Connection& connection) override;
    void TessaryPop3ServerLIST(TPop3Connection& connection, int32_t number) override;
    void TessaryPop3ServerRETR(TPop3Connection& connection, int32_t number) override;
    void TessaryPop3ServerDELE(TPop3Connection& connection, int32_t number) override;
    void TessaryPop3ServerUIDL(TPop3Connection& connection, int32_t number) override;
    void TessaryPop3ServerTOP(TPop3Connection& connection, int32_t number, int32_t lines) override;
    void TessaryPop3ServerRSET(TPop3Connection& connection) override;
    void TessaryPop3ServerDisconnect(TPop3Connection& connection) override;

private:
    // The session of a connection's tag (first match), or null. The session stays valid for the connection
    // that carries its SessionId until that connection's end.
    Pop3Session* FindSession(uint32_t tag);
    // RETR and TOP: the size line, the message's lines (all, or the header and `bodyLines` more) and ".".
    void SendMessage(TPop3Connection& connection, int32_t number, int32_t bodyLines);
    // Whether `password` verifies against the `stored` hash, in one of FVerifySlots. A stored value that is no
    // hash (a clear text of an earlier installation, or none) is refused after the same work on a dummy hash.
    // REQUIRES: DatabaseLock not held.
    bool VerifyLogin(const std::string& stored, const std::string& password);
    // CheckLogin, verifying hashes only when `mayVerify`.
    uint32_t Login(const std::string& userName, const std::string& password, bool mayVerify);

    platform::TDatabase FDatabase;  // guarded by DatabaseLock
    std::counting_semaphore<> FVerifySlots{kVerifySlots};
    TLoginCache FLoginCache;
    // Held while the listeners are called, so that a removed one is never called afterwards.
    std::mutex FListenersLock;
    std::map<int, TMailStoredListener> FListeners;  // guarded by FListenersLock
    int FNextListenerId = 1;                        // guarded by FListenersLock

    platform::TClock* FClock = &platform::SystemClock();
    // Serialises the changes of the account threads: ReloadAccounts against one another and against StopProxy.
    std::mutex FControlLock;
    // Every fetch thread made since the start, until it has ended: released threads finish their run here
    // and StopProxy waits for all of them. Guarded by FControlLock once the control socket serves.
    std::vector<std::unique_ptr<TPop3ReadThread>> FThreads;
    // The watches of the IMAP accounts of AccountList (they take no fetch thread). Guarded by FControlLock once the
    // control socket serves.
    std::vector<std::unique_ptr<TImapWatcher>> FWatchers;
    // The control socket, from StartProxy to StopProxy; null where it could not be had.
    std::unique_ptr<platform::TControlServer> FControl;
    bool WasConnected = false;  // the connection watch's thread only
    // When the connection watch purges the deleted messages next; the watch's thread only once it runs.
    platform::TClockTime FNextPurgeAt;
    std::atomic<bool> FWatchStop{false};
    platform::TWakeup FWatchWakeup;  // rung by StopProxy
    std::thread FConnectionWatch;
};

}  // namespace proxy
