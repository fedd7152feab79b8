#pragma once
// The POP3 client of a fetch thread: one connection to an account's server, commands in order, every wait
// (name lookup, connect, TLS handshake, each read and write) bounded by the account's time-out.
//
// Secure connections: on port 995 TLS starts at once (POP3S); on any other port the client asks CAPA after
// the greeting and upgrades with STLS when the server offers it, before the password is sent. The server's
// certificate is verified as platform::TMailConnection does for every mail client.
//
// Commands may be sent ahead of their answers (Send, then Answer in the same order): they go out when an
// answer is next needed, all at once when the server offers PIPELINING (RFC 2449), otherwise one at a time,
// so a caller writes one conversation for both kinds of server.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailConnection.h"

namespace proxy {

// The port of POP3 over TLS from the first byte.
inline constexpr uint16_t kPop3sPort = 995;

// Any failure of the conversation: no connection, a refused login, a time-out, a broken connection, an
// answer that is not "+OK" where one is required. The text never holds more than a cleaned, cut piece of
// what the server said.
using TPop3Error = platform::TMailError;

// A multi-line answer that grew beyond the limit its reader set. The rest of the answer was not read, so
// the connection is closed as for any other failure.
class TPop3TooLarge : public TPop3Error {
    using TPop3Error::TPop3Error;
};

// The server refused an OAuth 2.0 access token: a fresh token may be taken and tried once more.
class TPop3TokenRefused : public TPop3Error {
    using TPop3Error::TPop3Error;
};

// What the server announced in its CAPA answer (RFC 2449). A server that refuses CAPA announces nothing.
struct TPop3Capabilities {
    bool Answered = false;  // the server answered CAPA
    bool Stls = false;
    bool Uidl = false;
    bool Pipelining = false;
    std::vector<std::string> Sasl;  // the mechanisms of its SASL line, upper-cased
};

// Notes what one line of a CAPA answer (RFC 2449; not its status line, not its final ".") announces: a
// capability's name is its first word, in any letter case; the SASL line lists its mechanisms after it,
// separated by blanks (the first 64 mechanisms of the answer are kept). A line that names nothing known
// changes nothing. Pure.
void NoteCapability(TPop3Capabilities& capabilities, std::string_view line);
// The mechanism that carries an OAuth 2.0 access token among those announced: "OAUTHBEARER" (RFC 7628) when
// offered, else "XOAUTH2", else "" (neither).
std::string TokenMechanismOf(const TPop3Capabilities& capabilities);

// What a server's line means in an AUTH exchange (RFC 5034).
enum class TSaslReply {
    Continuation,  // "+" alone or "+ " and a base64 challenge: the server waits for the client's response
    Success,       // "+OK": signed in
    Failure,       // anything else, "-ERR" among it
};
TSaslReply SaslReplyOf(std::string_view line);

// Not thread-safe: the fetch thread that made it is its only user, except Abort.
class TPop3Client {
public:
    explicit TPop3Client(std::chrono::milliseconds timeout);
    ~TPop3Client();
    TPop3Client(const TPop3Client&) = delete;
    TPop3Client& operator=(const TPop3Client&) = delete;

    // Connects, reads the greeting, asks CAPA, secures the connection where the port or the server says so
    // (then asks CAPA again, as the answer may differ over TLS) and logs in with USER and PASS. Throws
    // TPop3Error.
    void Connect(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
    // Connects and secures the connection as Connect does, then signs in with an OAuth 2.0 access token: AUTH
    // OAUTHBEARER (RFC 7628) or AUTH XOAUTH2, whichever the server's SASL capability offers (OAUTHBEARER when
    // both). The token goes only over TLS, and nothing falls back to a password. Throws TPop3TokenRefused when
    // the server refuses the token, TPop3Error for every other failure (no TLS, neither mechanism offered).
    void ConnectWithToken(const std::string& host, uint16_t port, const std::string& user,
                          const std::string& accessToken);
    // The SASL mechanism of the last ConnectWithToken ("XOAUTH2" or "OAUTHBEARER"), empty before.
    const std::string& TokenMechanism() const { return FTokenMechanism; }
    bool Connected() const { return FState != TState::Disconnected && FConnection.IsOpen(); }
    // The bound of every later wait.
    void SetTimeout(std::chrono::milliseconds timeout) { FConnection.SetTimeout(timeout); }
    // With true, a later Connect on a port other than 995 fails before the password is sent unless the
    // server offers STLS: for a server known to have offered it.
    void SetRequireStls(bool required) { FRequireStls = required; }
    // True while the connection runs over TLS.
    bool Secure() const { return FConnection.Secure(); }
    // What the server offers, as last announced.
    const TPop3Capabilities& Capabilities() const { return FCapabilities; }

    // The message count of STAT (0 when its answer holds no number).
    int Stat();
    // The sizes of the LIST listing, by message number (element 0 is message 1): -1 for a number the
    // listing leaves out or whose size is not a number, and all -1 when the server refuses LIST. A listing
    // of numbers beyond `count` is an error.
    std::vector<int64_t> ListSizes(int count);
    // The unique ids of the UIDL listing by message number (element 0 is message 1; empty for a number the
    // listing leaves out), or nothing when the server refuses UIDL. A listing of numbers beyond `count`, or
    // an id longer than RFC 1939 allows, is an error.
    std::optional<std::vector<std::string>> UniqueIds(int count);

    // Queues a command line (without its line end).
    void Send(const std::string& command);
    // The status of the oldest command whose answer is unread: the text after "+OK", or nothing for "-ERR".
    // Sends what is queued when needed. Throws for any other answer.
    std::optional<std::string> Answer();
    // Like Answer, but "-ERR" is an error too.
    std::string Expect();
    // After a "+OK" of TOP or RETR: the lines of the answer up to its lone ".", dot-stuffing removed, each
    // ended with CR LF (a line of any length), appended to `text`. When `text` would grow beyond `limit`
    // octets, throws TPop3TooLarge.
    void ReadText(std::string& text, std::size_t limit);

    // Logs out with QUIT (the server then removes what was deleted) and closes the connection.
    void Quit();
    // Closes the connection without QUIT: the server keeps every message.
    void Disconnect();
    // From any thread: cuts the connection now and fails every later step of this client (including the
    // one in progress) with TPop3Error. For stopping a run that waits on a slow or silent server.
    void Abort();

private:
    enum class TState { Disconnected, Authorization, Transaction };

    // Connects, reads the greeting, asks CAPA and secures the connection where the port or the server says so.
    void Open(const std::string& host, uint16_t port);
    // The AUTH exchange of ConnectWithToken, on an open, secure connection.
    void AuthenticateWithToken(const std::string& host, uint16_t port, const std::string& user,
                               const std::string& accessToken);
    // Sends `line` and reads its status line; throws unless it is "+OK". Returns the text after "+OK ".
    std::string Command(const std::string& line);
    // Reads a listing of "number text" lines after a "+OK" (LIST, UIDL) into `entries` by number.
    void ReadListing(std::vector<std::string>& entries, const char* what);
    // Asks CAPA and keeps the answer.
    void AskCapabilities();
    // Writes what is queued: all of it when pipelining, else the oldest command only.
    void SendQueued();
    // Closes the connection and throws TPop3Error: every failure ends the conversation.
    [[noreturn]] void Fail(const std::string& reason);

    platform::TMailConnection FConnection;
    TState FState = TState::Disconnected;
    TPop3Capabilities FCapabilities;
    std::deque<std::string> FQueued;   // commands not sent yet
    std::deque<std::string> FAwaited;  // the verbs of commands sent whose status is unread, oldest first
    std::string FLastRefusal;          // the last -ERR line read
    bool FRequireStls = false;
    std::string FTokenMechanism;
};

}  // namespace proxy
