#pragma once
// What the tests of the fetch side share: a private user set up as on a first start, whose install folder
// holds the mail tables and a link to the real filter engine; accounts written into its tables; the rows the
// proxy stored; and an upstream POP3 server of the test's own with a mailbox and the faults that real servers
// cannot be made to show.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/ScriptedServer.h"
#include "testsupport/TestSupport.h"

namespace fetchtest {

// One accounts row, with the columns the fetch side reads. The defaults fetch nothing on their own: a
// manual schedule and no start-up or connection check.
struct TAccountRow {
    std::string Description = "account";
    std::string Host = "127.0.0.1";
    uint16_t Port = 110;
    std::string UserName = "testuser";
    std::string Password = "testpass";
    int32_t TimeoutSeconds = 10;
    uint16_t ChkType = 3;
    int32_t ChkIntervalHour = 2;
    int32_t ChkIntervalMinutes = 5;
    double ChkDailyAt = 0;  // a fraction of a day: 0.3125 is 07:30
    bool ChkOnStartUp = false;
    bool ChkOnConnect = false;
    std::string LocalUserName = "local";
    std::string LocalPassword = "localpass";
};

// One messages row as stored.
struct TStoredMessage {
    int32_t ID = 0;
    int32_t AccountID = 0;
    int64_t Size = 0;
    std::string Data, Subject, Sender, Date;
    bool IsSpam = false;
    std::optional<int32_t> Reason, Score;  // the engine's verdict; null in rows stored without one
};

// Writes an accounts row of user 1 (the POP3 password encrypted, the local one hashed) into the mail tables of
// the user whose folders the environment names; returns its ID.
int32_t WriteAccount(const TAccountRow& row);

// A tmpfs of a fixed size mounted on a folder, unmounted at the end: a real disk that a test can fill. Only
// root may mount; elsewhere Mounted() is false.
class TSmallDisk {
public:
    TSmallDisk(const std::string& folder, std::size_t bytes);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    bool Mounted() const { return FMounted; }
    // Takes every free octet with a file of its own; Free gives them back.
    void Fill();
    void Free();

private:
    std::string FFolder;
    bool FMounted = false;
};

// A private user with the first-start settings and the tables; Main / InstallDirectory is a private folder
// that holds, unless told otherwise, a link to the engine of this build; the mail tables lie in the user's
// data folder, or, with a disk of their own, in the install folder made the data folder. The
// machine counts as off line (VARNOK_CONNECTION_STATE) so that the engine never asks the global list service.
class TFetchWorld {
public:
    // With `diskBytes`, the install folder is a disk of that size of its own (TSmallDisk).
    explicit TFetchWorld(bool withEngine = true, std::size_t diskBytes = 0);
    ~TFetchWorld();
    TFetchWorld(const TFetchWorld&) = delete;
    TFetchWorld& operator=(const TFetchWorld&) = delete;

    // With its trailing separator.
    std::string InstallDirectory() const { return FInstall.Path() + "/"; }
    // The folder of the mail tables, with its trailing separator.
    std::string MailDirectory() const;
    const testsupport::TTestUser& User() const { return FUser; }

    // Binds this process's engine binding (the one the fetch threads of the test program use); unbound again
    // at the end of the world. False when there is no engine.
    bool BindEngine();
    // Records a local rule that blocks `sender` through the engine (binding it when needed).
    void BlockSender(const std::string& sender);

    // Writes an accounts row of user 1 (the POP3 password encrypted, the local one hashed); returns its ID.
    int32_t AddAccount(const TAccountRow& row);
    // An account of the server on 127.0.0.1 at `port` that is checked at the proxy's start.
    int32_t AddStartUpAccount(uint16_t port);
    // Sets the spam-box login of user 1.
    void SetSpamBoxLogin(const std::string& userName, const std::string& password);
    // Writes settings of the Pop3 section.
    void SetPop3Setting(const std::string& name, const std::string& value);
    // Every messages row, by ID, read on a connection of its own.
    std::vector<TStoredMessage> StoredMessages() const;
    // How many entries the fetch ledger holds for the account.
    int LedgerEntries(int32_t accountId) const;
    // The install folder's own disk; null unless the world was made with one and it could be mounted.
    TSmallDisk* Disk() { return FDisk && FDisk->Mounted() ? FDisk.get() : nullptr; }

private:
    testsupport::TTestUser FUser;
    testsupport::TTempDir FInstall;
    std::unique_ptr<TSmallDisk> FDisk;
    testsupport::TScopedEnv FOffline;
    bool FBound = false;
};

// The faults and hooks of a scripted mailbox, for the connections that follow their setting.
struct TMailboxFaults {
    bool RefuseLogin = false;
    bool WithoutUidl = false;  // CAPA leaves UIDL out and UIDL is refused
    bool Pipelining = false;   // CAPA offers PIPELINING
    int BreakAtTop = 0;        // the connection is closed when TOP of this message is asked (0: never)
    int RefuseRetr = 0;        // RETR of this message is answered "-ERR" (0: never)
    int SilentInRetr = 0;      // RETR of this message sends its first line and then nothing (0: never)
    int UnderstatedSize = 0;   // LIST says this message has 100 octets (0: none)
    int EndlessRetr = 0;       // RETR of this message answers empty lines without end (0: never)
    int TrickleRetr = 0;       // RETR of this message sends one octet every 100 ms (0: never)
    // Called with each command line before it is answered (on the server's thread).
    std::function<void(const std::string& command)> BeforeAnswer;
};

// An upstream POP3 server of the test's own on 127.0.0.1: a mailbox of messages (CR LF line ends), served
// with USER/PASS, STAT, TOP, LIST, UIDL, RETR, DELE and QUIT as RFC 1939 says (the deletions happen at QUIT;
// a message's unique id is "uid-" and its position in the mailbox as first filled, unless the test gives it), CAPA
// answered without STLS. One connection at a time. Thread-safe.
class TScriptedMailbox {
public:
    explicit TScriptedMailbox(std::vector<std::string> messages = {});
    // A mailbox whose messages have the unique ids `uids` (one each), as a server that repeats an id or counts
    // its ids gives them.
    TScriptedMailbox(std::vector<std::string> messages, std::vector<std::string> uids);
    ~TScriptedMailbox();

    uint16_t Port() const { return FServer->Port(); }
    void SetFaults(TMailboxFaults faults);
    // A new message at the end of the mailbox, with the unique id `uid`.
    void Add(std::string message, std::string uid);
    // The messages still in the mailbox.
    std::vector<std::string> Messages() const;
    // Every command line received, in order.
    std::vector<std::string> Commands() const;
    int Connections() const { return FServer->Connections(); }

private:
    void Serve(testsupport::TScriptedConnection& connection);

    mutable std::mutex FLock;
    std::vector<std::string> FMessages;  // guarded by FLock
    std::vector<std::string> FUids;      // guarded by FLock; one per message
    std::vector<std::string> FCommands;  // guarded by FLock
    TMailboxFaults FFaults;              // guarded by FLock
    std::unique_ptr<testsupport::TScriptedServer> FServer;
};

// A scripted mailbox of one message whose RETR is held until the test lets it go: a fetch run kept in
// progress.
class THeldMailbox {
public:
    THeldMailbox();
    ~THeldMailbox();
    uint16_t Port() const { return FMailbox.Port(); }
    const TScriptedMailbox& Mailbox() const { return FMailbox; }
    // Waits until a run has reached the RETR; false when none did within 30 s.
    bool WaitUntilHeld();
    // Lets the held RETR be answered.
    void Release();

private:
    std::promise<void> FHeld, FRelease;
    std::shared_future<void> FReleased;
    TScriptedMailbox FMailbox;
};

// A message with CR LF line ends: From `sender`, a Message-ID, the subject (none when not given) and a body
// of about `bodySize` octets whose lines partly begin with a dot.
std::string MakeMail(const std::string& sender, const std::optional<std::string>& subject, const std::string& id,
                     std::size_t bodySize = 200);

// Records the beeps of failed runs instead of writing them out, while it exists. Thread-safe.
class TBeepRecorder {
public:
    TBeepRecorder();
    ~TBeepRecorder();
    // The beeps since the last call.
    std::vector<std::string> Take();

private:
    std::mutex FLock;
    std::vector<std::string> FReasons;  // guarded by FLock
};

// Polls `condition` every 20 ms until it holds or `limit` has passed; returns whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs Python's poplib through pop3_client.py against the local server at `port`: logs in and retrieves
// every message. Returns the retrieved messages in order; an empty optional when the login failed.
std::optional<std::vector<std::string>> PoplibRetrieveAll(uint16_t port, const std::string& user,
                                                          const std::string& password);

}  // namespace fetchtest
