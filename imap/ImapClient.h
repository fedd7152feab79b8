#pragma once
// The IMAP4rev1 client (RFC 3501) of an account filtered in place: one connection to the account's server,
// commands one at a time, every wait (name lookup, connect, TLS handshake, each read and write) bounded by the
// time-out, except the wait of IDLE, which the caller bounds.
//
// Secure connections: on port 993 TLS starts at once (IMAPS); on any other port the client upgrades with
// STARTTLS when the server's capabilities offer it, before anything secret is sent, and asks the capabilities
// again over TLS. Certificates are verified as platform::TMailConnection does for every mail client.
//
// The client only reads and files mail: it fetches with BODY.PEEK (no message gets \Seen from it), and its
// moves take the COPY + \Deleted + UID EXPUNGE road only where UIDPLUS lets it expunge no message but its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imap/ImapResponse.h"
#include "platform/MailConnection.h"

namespace imap {

// The port of IMAP over TLS from the first byte, and IMAP's own (plain, upgraded with STARTTLS).
inline constexpr uint16_t kImapsPort = 993;
inline constexpr uint16_t kImapPort = 143;

// The server answered a command with NO or BAD. The connection goes on.
class TImapRefused : public TImapError {
public:
    TImapRefused(const std::string& what, std::string code) : TImapError(what), Code(std::move(code)) {}
    std::string Code;  // the response code's name, if any ("AUTHENTICATIONFAILED", "TRYCREATE")
};

// The server refused an OAuth 2.0 access token: a fresh token may be taken and tried once more.
class TImapTokenRefused : public TImapError {
    using TImapError::TImapError;
};

// A folder as LIST names it.
struct TMailbox {
    std::string Name;                     // UTF-8 (the wire name decoded; the wire name itself when it does not decode)
    std::string WireName;                 // as the server writes it, for the commands that name it
    std::string Delimiter;                // the hierarchy delimiter, empty for a flat name space
    std::vector<std::string> Attributes;  // "\Junk", "\Noselect", ... as sent

    // True when the folder has `attribute`, letters compared without regard to case.
    bool Has(std::string_view attribute) const;
};

// What SELECT or EXAMINE says of a folder.
struct TSelectedMailbox {
    uint32_t UidValidity = 0;
    uint32_t UidNext = 0;        // 0 when the server did not say
    uint64_t HighestModSeq = 0;  // 0 without CONDSTORE
    uint32_t Exists = 0;
    bool ReadOnly = false;
};

// One message of a UID FETCH answer; what was not asked for stays empty.
struct TFetchedMessage {
    uint32_t Uid = 0;
    uint64_t Size = 0;  // RFC822.SIZE
    std::vector<std::string> Flags;
    std::string Body;    // BODY[] (the whole message)
    std::string Header;  // BODY[HEADER...] (a header section or some of its fields)
    bool HasFlag(std::string_view flag) const;
};

// The COPYUID response code (RFC 4315): the destination's UIDVALIDITY and the UIDs there of the messages copied
// or moved, in the order of their source UIDs.
struct TCopyUid {
    uint32_t UidValidity = 0;
    std::vector<uint32_t> SourceUids, DestinationUids;
};

// Not thread-safe: the thread that made it is its only user, except Abort.
class TImapClient {
public:
    // Limits of a literal by default: a message larger than any mail provider takes.
    static constexpr std::size_t kDefaultMaxLiteral = 64 * 1024 * 1024;

    explicit TImapClient(std::chrono::milliseconds timeout);
    ~TImapClient();
    TImapClient(const TImapClient&) = delete;
    TImapClient& operator=(const TImapClient&) = delete;

    // Connects, reads the greeting, learns the capabilities and secures the connection where the port or the
    // server says so. Throws TImapError.
    void Connect(const std::string& host, uint16_t port);
    // With true, a later Connect on a port other than 993 fails unless the server offers STARTTLS: for a
    // server known to have offered it (someone in the middle may have removed it).
    void SetRequireStartTls(bool required) { FRequireStartTls = required; }
    // Logs in with LOGIN. Throws TImapRefused when the server refuses the user name or password.
    void Login(const std::string& user, const std::string& password);
    // Signs in with an OAuth 2.0 access token: AUTHENTICATE OAUTHBEARER (RFC 7628) or XOAUTH2, whichever the
    // server offers (OAUTHBEARER when both). The token goes only over TLS. Throws TImapTokenRefused when the
    // server refuses the token, TImapError for every other failure.
    void Authenticate(const std::string& user, const std::string& accessToken);
    // The SASL mechanism of the last Authenticate, empty before.
    const std::string& TokenMechanism() const { return FTokenMechanism; }

    bool Connected() const { return FState != TState::Disconnected && FConnection.IsOpen(); }
    bool Secure() const { return FConnection.Secure(); }
    void SetTimeout(std::chrono::milliseconds timeout) { FConnection.SetTimeout(timeout); }
    // The largest literal (a message's octets) taken; a larger one ends the connection with TImapTooLarge.
    void SetMaxLiteral(std::size_t octets) { FFramer.SetMaxLiteral(octets); }
    // True when the server's last capabilities list `name` (letters compared without regard to case).
    bool Has(std::string_view name) const;

    // Asks the server to count changes (ENABLE CONDSTORE, RFC 7162) where it offers that: from then on Select names
    // each folder's HIGHESTMODSEQ, and a UID FETCH may ask for what changed since one ("(CHANGEDSINCE n)").
    // True when enabled.
    bool EnableCondStore();

    // Every folder (LIST "" "*"), with the special-use attributes (RFC 6154) where the server offers them.
    std::vector<TMailbox> List();
    // The folder of `specialUse` ("\Junk"), if any.
    static std::optional<TMailbox> FolderOf(const std::vector<TMailbox>& folders, std::string_view specialUse);
    // Creates a folder (`name` in UTF-8).
    void Create(const std::string& name);
    // Opens a folder (`wireName` as LIST gives it) read-write (SELECT) or read-only (EXAMINE).
    TSelectedMailbox Select(const std::string& wireName, bool readOnly = false);
    // The message count of the open folder as the server last said it (EXISTS).
    uint32_t Exists() const { return FExists; }

    // UID SEARCH with `criteria` as IMAP writes them ("UID 7:*", "ALL"); the UIDs found, ascending.
    std::vector<uint32_t> UidSearch(const std::string& criteria);
    // UID FETCH of `uidSet` with `items` as IMAP writes them ("(UID RFC822.SIZE BODY.PEEK[])"); `each` gets every
    // message of the answer as it arrives, so a large folder is never held whole.
    void UidFetch(const std::string& uidSet, const std::string& items,
                  const std::function<void(TFetchedMessage&)>& each);
    // Moves messages to `destination` (a wire name): UID MOVE (RFC 6851) where offered, else UID COPY, then
    // \Deleted and UID EXPUNGE of exactly these UIDs (UIDPLUS). Throws TImapError when the server offers neither
    // road, as a plain EXPUNGE could remove messages the user marked deleted. Gives the COPYUID code when the
    // server sent one.
    std::optional<TCopyUid> UidMove(const std::string& uidSet, const std::string& destination);
    // Adds flags or keywords ("$Junk") to messages, or takes them away, without the server's echo of them.
    void UidAddFlags(const std::string& uidSet, const std::string& flags);
    void UidRemoveFlags(const std::string& uidSet, const std::string& flags);
    // Appends a message to a folder (for tests and the user's own copies); gives its UID when the server says.
    std::optional<uint32_t> Append(const std::string& wireName, const std::string& message,
                                   const std::string& flags = "");

    // IDLE (RFC 2177): waits up to `upTo` for the server to tell of a change in the open folder (a new message,
    // one expunged, flags changed), then ends the IDLE. True when it told of one. The wait costs no CPU; Abort
    // ends it at once.
    bool Idle(std::chrono::milliseconds upTo);

    // Logs out and closes the connection.
    void Logout();
    // Closes the connection without a word.
    void Disconnect();
    // From any thread: cuts the connection now and fails every later step (including the one in progress).
    void Abort() { FConnection.Abort(); }

private:
    // One step per response: where the conversation stands.
    enum class TState { Disconnected, NotAuthenticated, Authenticated, Selected };
    using TUntagged = std::function<void(TImapResponse&)>;

    // Reads the next whole response; with `within`, gives nothing when none came in that time.
    std::optional<TImapResponse> ReadResponse(std::optional<std::chrono::milliseconds> within = std::nullopt);
    // Sends a command (its tag added in front) and reads up to its tagged answer; untagged responses go to
    // NoteUntagged, then to `untagged`. Gives the tagged OK; throws TImapRefused for NO or BAD.
    TImapResponse Run(const TImapCommandText& command, const TUntagged& untagged = {});
    // A command with the tag: its text so far.
    TImapCommandText Command(std::string_view verb);
    // What every command may hear: capabilities, EXISTS, BYE.
    void NoteUntagged(const TImapResponse& response);
    void NoteCapabilities(const std::vector<TImapValue>& values);
    void NoteCapabilities(std::string_view text);
    void AskCapabilities();
    [[noreturn]] void Fail(const std::string& reason);

    platform::TMailConnection FConnection;
    TImapResponseFramer FFramer;
    TState FState = TState::Disconnected;
    std::set<std::string> FCapabilities;  // upper-cased
    bool FRequireStartTls = false;
    bool FLoggingOut = false;  // a BYE is the answer expected, not a failure
    std::string FHost;         // as given to Connect: OAUTHBEARER names it
    uint16_t FPort = 0;
    std::string FTokenMechanism;
    std::string FTag;  // the tag of the command in progress
    unsigned FNextTag = 1;
    uint32_t FExists = 0;
};

}  // namespace imap
