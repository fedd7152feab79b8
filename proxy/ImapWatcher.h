#pragma once
// The watch of one IMAP account, filtered in place: a thread of its own holds one connection to the account's
// server, judges every new message of the watched folders whole with the filter engine, moves junk to the junk
// folder with the $Junk keyword, and leaves good mail as it is. It never deletes a message and never changes
// its \Seen flag (it reads with BODY.PEEK).
//
// Waiting costs no CPU: between checks the connection sits in IDLE (RFC 2177) on the first watched folder, which
// the server ends when mail arrives; the IDLE is renewed before the 30 minutes after which a server may drop an
// idle client, and each renewal looks at every watched folder. Where the server offers no IDLE the watch looks
// again after the account's check interval. A failure ends the connection; the next one follows after a wait
// that doubles from kFirstRetry up to kLastRetry. Every wait ends at once on Stop.
//
// What was judged is kept in the mail tables (ImapStore.h), written once the message is where its verdict puts
// it: a stop or crash between judging and moving leaves the message to be judged again.
//
// Learning from the user's moves, on any device: a message that appears in the junk folder and is not one of
// Varnok's own moves (their UIDs there are known from the server's COPYUID, or by their verdict where it names
// none) is learned as junk; a message that appears in a watched folder after Varnok judged it junk was taken
// out of the junk folder (Varnok never moves anything out) and is learned as good, its sender unblocked. The
// junk folder is looked at whenever the watched folders are. Where the server counts changes (CONDSTORE, RFC
// 7162), the $Junk or $NotJunk keyword that another program sets on a judged message counts the same as such a
// move, when it says otherwise than the verdict; a message taken out of the junk folder loses its $Junk and
// gets $NotJunk, as mail programs mark what the user called good.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imap/ImapClient.h"
#include "platform/Clock.h"
#include "proxy/FetchJudge.h"
#include "proxy/ImapStore.h"

namespace proxy {

class TdmPop3Server;
class TAccessToken;

// Thread-safety: the fields are set before Start and belong to the watch afterwards; Stop may be called from
// any thread.
class TImapWatcher {
public:
    // An IDLE lasts at most this long: RFC 2177 lets a server log out a client idle for 30 minutes.
    static constexpr std::chrono::minutes kIdleRenewal{29};
    // The waits before reconnecting after a failure: the first, doubled after each failure up to the last.
    static constexpr std::chrono::seconds kFirstRetry{5};
    static constexpr std::chrono::seconds kLastRetry{15 * 60};
    // Messages fetched by one UID FETCH: few round trips, and a bounded answer.
    static constexpr std::size_t kFetchBatch = 50;
    // Messages judged before their junk is moved with one UID MOVE and their verdicts recorded in one transaction:
    // a move costs a server with a large Maildir (Dovecot) a second or more whatever it moves, and a stop before
    // it only means judging these again (a few seconds' work).
    static constexpr std::size_t kSettleMessages = 10000;
    // The keywords of junk and of what the user called good (understood by Thunderbird, Apple Mail and others).
    static constexpr const char* kJunkKeyword = "$Junk";
    static constexpr const char* kNotJunkKeyword = "$NotJunk";

    // How often a look that waits for another look at the same account (the watch's and a Check Now's) sees
    // whether it was stopped meanwhile.
    static constexpr std::chrono::milliseconds kLookWait{200};

    // How far a look has come: `done` of the `total` messages it has found to judge so far (a folder's count
    // when the look reaches it). Called on the look's thread before the first batch of a folder with mail to judge and
    // after each. Answering false cancels: what was judged is settled, and of a folder whose watch this look began, the
    // mail that was there before is left unjudged (the watch takes what arrives from then on); in the other folders the
    // watch judges what is left.
    using TProgress = std::function<bool(std::size_t done, std::size_t total)>;

    TImapWatcher(TdmPop3Server& server, platform::TClock& clock);
    // Stops the watch and waits for it.
    ~TImapWatcher();
    TImapWatcher(const TImapWatcher&) = delete;
    TImapWatcher& operator=(const TImapWatcher&) = delete;

    int32_t AccountId = 0;
    std::string Host;
    uint16_t Port = 143;
    std::string UserName;
    std::string Password;
    int32_t TimeoutSeconds = 60;
    // The largest message judged; a larger one is left where it is and noted as not judged junk.
    int64_t MaxMessageSize = 64 * 1024 * 1024;
    // How often a server without IDLE is looked at.
    std::chrono::milliseconds PollInterval{5 * 60 * 1000};
    TImapAccount Account;
    // Told how far CheckOnce has come; null: no one is.
    TProgress Progress;

    // Starts the watch's thread.
    void Start();
    // Ends the watch: its connection is cut at once (a move in progress is then judged again next time) and its
    // thread ends.
    void Stop();
    // One look, on the caller's thread: connects, signs in, judges every watched folder and logs out. Returns
    // false when Progress cancelled it. Throws platform::TMailError or what the mail tables throw.
    bool CheckOnce();
    // What Block and Unblock in the window do on the server, on a short connection of its own signed in as the
    // watch signs in: `message` (a verdict of ReadLatestImapVerdicts) goes from the folder it was judged in to the
    // junk folder with the $Junk keyword and without $NotJunk (`toJunk`), or from the junk folder back to that
    // folder with $NotJunk for $Junk, as mail programs mark what the user called good. The ledger then says the new
    // verdict (`reason`, a TVerdictReason) and knows the move as Varnok's own, so that the watch learns nothing from
    // it. Returns the message's text, for the classifier. Waits for a look at the account in progress. Throws
    // platform::TMailError, the ledger unchanged, when the server fails or the message is no longer where it was;
    // or what the mail tables throw.
    std::string MoveJudged(const TImapVerdict& message, bool toJunk, int32_t reason);

private:
    // The thread's body: connections one after the other until Stop.
    void Run();
    // Connects and signs in `client` with the account's password or OAuth 2.0 access token, remembering whether
    // the server offered STARTTLS.
    void SignIn(imap::TImapClient& client);
    struct TJunkFolder {
        std::string Name;  // UTF-8
        std::string Wire;
    };
    // The junk folder, made when missing.
    TJunkFolder JunkFolder(imap::TImapClient& client);
    // Looks at the new messages of `folder` (a UTF-8 name): in a watched folder judges them (junk goes to the junk
    // folder) and learns as good those that the user took out of the junk folder; in the junk folder learns as
    // junk those that the user moved in.
    void JudgeFolder(imap::TImapClient& client, const std::string& folder, const TJunkFolder& junk);
    // What JudgeFolder has judged of the selected folder and not yet settled: filled by the watch's thread and
    // the judge's (Records and JunkUids under Lock).
    struct TUnsettled {
        std::mutex Lock;
        std::vector<TImapVerdict> Records;
        std::vector<uint32_t> JunkUids;      // to move to the junk folder
        std::vector<uint32_t> TakenOutUids;  // the user took them out of the junk folder; the watch's thread's
        std::size_t Size() {
            std::scoped_lock lock(Lock);
            return Records.size();
        }
    };
    // JudgeFolder for one batch of UIDs of the selected folder, with one fetch of what names each message and of
    // its text: new messages go to `judge` (which judges them on a thread of its own while the next are read),
    // those the user moved are learned.
    void JudgeBatch(imap::TImapClient& client, const std::string& folder, uint32_t uidValidity,
                    const std::vector<uint32_t>& batch, const TJunkFolder& junk, TFetchJudge& judge,
                    TUnsettled& unsettled);
    // Judges a new message of a watched folder whole with the filter engine, as a fetched POP3 message is judged:
    // the rules and the list by its header, the classifier by all of it. Runs on the judge's thread.
    void JudgeMessage(const std::string& folder, uint32_t uidValidity, TReadMessage& message, TUnsettled& unsettled);
    // Marks what the user took out of the junk folder, flags and moves the junk to the junk folder in one move,
    // then records the verdicts (and Varnok's own moves) in one transaction; empties `unsettled`. REQUIRES: the
    // judge has finished what it was given.
    void Settle(imap::TImapClient& client, const TJunkFolder& junk, TUnsettled& unsettled);
    // Learns from the $Junk and $NotJunk keywords set on judged messages of the selected folder since the
    // folder's last look (`state`'s ModSeq); `judged` (each judged UID with whether it is junk) follows.
    void LearnFromKeywords(imap::TImapClient& client, const std::string& folder, const TImapFolderState& state,
                           std::unordered_map<uint32_t, bool>& judged);
    // Looks at the junk folder, then at every watched folder; leaves the first watched one selected. Only one look
    // at an account runs at a time in the process; a watch stopped while it waits throws platform::TMailError.
    void JudgeAll(imap::TImapClient& client, const TJunkFolder& junk);
    // Tells Progress how far the look has come, and notes a cancel.
    void ReportProgress();
    // Waits up to `time` or until Stop; true when stopped.
    bool WaitForStop(std::chrono::milliseconds time);

    TdmPop3Server& FServer;
    platform::TClock& FClock;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;                      // guarded by FLock
    imap::TImapClient* FClient = nullptr;        // guarded by FLock: the connection Stop cuts
    std::unique_ptr<TAccessToken> FAccessToken;  // the watch's own: made at the first sign-in that needs it
    // The progress of the look on the look's thread, and whether Progress cancelled it.
    std::size_t FDone = 0;
    std::size_t FTotal = 0;
    bool FCancelled = false;
    std::thread FThread;
};

}  // namespace proxy
