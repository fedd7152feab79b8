#pragma once
// The local POP3 server: listens on the port of the settings, serves every connection on a fixed set of threads
// whatever the clients do, frames command lines, answers the login commands and the state checks itself and hands
// the maildrop commands to its events (the proxy data module).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/Pop3Protocol.h"

namespace proxy {

// The local POP3 port when the settings name none.
inline constexpr uint16_t kDefaultPop3Port = 110;
// A client that sends this many bad commands in a row (unknown ones, overlong lines, commands of the other state)
// gets "-ERR Too many bad commands" and is closed: a mail program never does, a client that only sends noise
// should not hold a connection for it.
inline constexpr int kMaxBadCommands = 10;

// How much the server gives its clients. Every field has the value of a running server; tests shrink the times.
struct TServerLimits {
    // Connections served at once. One more is answered "-ERR Too many connections" and closed, so that clients
    // cannot take every file descriptor of the process.
    std::size_t MaxConnections = 256;
    // Connections served at once from one address; one more is answered "-ERR Too many connections from your
    // address" and closed. Every local mail program shares the loopback address, so this is well above what a
    // machine's mail programs open together.
    std::size_t MaxConnectionsPerAddress = 64;
    // A connection that sends nothing (or takes none of our output) for this long is closed like a dropped one,
    // so that a vanished client does not hold its connection for ever.
    std::chrono::milliseconds IdleTimeout = std::chrono::minutes(10);
    // A refused PASS is answered only after this long, as mature POP3 servers do, and a wrong password and an
    // unknown user name take the same time.
    std::chrono::milliseconds LoginFailureDelay{2000};
    // The penalty of an address whose logins were refused (the way Dovecot's auth penalty works): each of its
    // logins waits, before anything is checked (a right password too), until this long after its last refusal,
    // doubled for each refusal after the first, at most PenaltyMax; a login that is let in ends it. An address's
    // passwords are verified one at a time besides, so a guesser on many connections of one address gets one
    // guess per penalty. The waits hold no thread and no verification; a client that hangs up meanwhile costs
    // no verification.
    std::chrono::milliseconds PenaltyStart{2000};
    std::chrono::milliseconds PenaltyMax{15000};
};

// Authorization after connecting; Transaction after a successful PASS; Update after QUIT in the
// transaction state, until the connection closes.
enum class TPop3State { Authorization, Transaction, Update };

// One client connection as the event handlers see it. Used by one thread at a time: the one that answers the
// connection's current command.
class TPop3Connection {
public:
    virtual ~TPop3Connection() = default;

    // The SessionId of the login; 0 while not logged in.
    uint32_t Tag = 0;
    TPop3State State = TPop3State::Authorization;

    // Writes `bytes` as they are. The server sends what a command wrote once the command is answered.
    virtual void Write(std::string_view bytes) = 0;
    // Writes `line` followed by CR LF.
    void WriteLine(std::string_view line);
    // Writes `statusLine` with CR LF, the lines of `message` as TMessageLines gives them (all of them, or the header
    // and `bodyLines` more) and the final ".". The server converts the message a piece at a time as its client
    // takes it, holding no second copy of it.
    virtual void WriteMessage(std::string_view statusLine, std::string message, int32_t bodyLines);
};

// The handlers of the logins, of the maildrop commands and of the end of a connection. The server calls them from
// its worker threads, never two at once for one connection. A handler that throws ends its connection
// (TessaryPop3ServerDisconnect still runs for it).
class TPop3ServerEvents {
public:
    virtual ~TPop3ServerEvents() = default;

    // Checks a login; returns the new SessionId, or 0 when refused. May verify password hashes.
    virtual uint32_t TessaryPop3ServerCheckUser(const std::string& userName, const std::string& password) = 0;
    // Checks a login without verifying a password hash: the new SessionId when the login is known to be good,
    // else 0 (TessaryPop3ServerCheckUser then decides). Quick: the server calls it beside other clients' work.
    virtual uint32_t TessaryPop3ServerCheckKnownUser(const std::string& userName, const std::string& password) = 0;
    // REQUIRES for the maildrop commands: connection.State == Transaction. Each writes its whole reply.
    virtual void TessaryPop3ServerSTAT(TPop3Connection& connection) = 0;
    // `number`: -1 when absent or unreadable.
    virtual void TessaryPop3ServerLIST(TPop3Connection& connection, int32_t number) = 0;
    virtual void TessaryPop3ServerRETR(TPop3Connection& connection, int32_t number) = 0;
    virtual void TessaryPop3ServerDELE(TPop3Connection& connection, int32_t number) = 0;
    virtual void TessaryPop3ServerUIDL(TPop3Connection& connection, int32_t number) = 0;
    virtual void TessaryPop3ServerTOP(TPop3Connection& connection, int32_t number, int32_t lines) = 0;
    virtual void TessaryPop3ServerRSET(TPop3Connection& connection) = 0;
    // Every end of a session: QUIT (State is then Update; run before QUIT is answered), the client closing, a
    // network error, an idle time-out, the server stopping, and a new PASS replacing the connection's login.
    // Writes nothing. Harmless for a connection without a session.
    virtual void TessaryPop3ServerDisconnect(TPop3Connection& connection) = 0;
};

// The state of one connection's dialogue after the greeting, which its command handlers share. Used by one
// thread at a time.
struct TPop3Dialogue {
    TPop3Dialogue(TPop3Connection& connection, TPop3ServerEvents& events) : Connection(connection), Events(events) {}

    TPop3Connection& Connection;
    TPop3ServerEvents& Events;
    std::string UserName;                        // from the last USER
    std::optional<std::string> PendingPassword;  // a PASS whose login AnswerLogin is still to answer
    int BadCommands = 0;                         // bad commands in a row
    bool Closing = false;                        // QUIT was answered, or too many bad commands; it closes
};

// Answers one command line of the dialogue: the login commands and the state checks here, the maildrop commands
// through the events; an overlong line as an unknown command. A PASS ends the connection's login and leaves its
// password in PendingPassword, unanswered: the caller checks the login and answers it with AnswerLogin. Before a
// login (State Authorization) no event is called. Throws what the events throw.
void AnswerCommandLine(TPop3Dialogue& dialogue, const TCommandLineBuffer::TLine& line);
// Answers the PASS of PendingPassword with the login's SessionId (0: refused) and clears it.
void AnswerLogin(TPop3Dialogue& dialogue, uint32_t sessionId);

// Where and how the server listens.
struct TListenSettings {
    uint16_t Port = kDefaultPop3Port;  // 0: a free port of the system's choosing (see TPop3Server::Port)
    bool AllowRemote = false;          // false: the loopback addresses 127.0.0.1 and ::1 only
};

// The settings Pop3 / ServerPort (default 110; a value outside 0..65535 counts as missing) and
// Pop3 / AllowRemote (default false).
TListenSettings ReadListenSettings();

// The POP3 server. Start and Stop are called from one thread (the owner's). Its threads are a fixed few whatever
// the clients do: one runs every socket and timer, kCommandThreads answer the commands of logged-in connections
// (the events' work on the mail tables), kLoginThreads check the logins that need a password verified. Every
// connection has at most one command in work at a time, and one client's slow work never holds the sockets of
// the others.
class TPop3Server {
public:
    static constexpr int kCommandThreads = 4;
    // One: a verification of a stored Argon2id hash holds 64 MiB for its noticeable part of a second.
    static constexpr int kLoginThreads = 1;

    // `events` must outlive the server, or at least every Start..Stop.
    explicit TPop3Server(TPop3ServerEvents& events);
    // Stops the server.
    ~TPop3Server();
    TPop3Server(const TPop3Server&) = delete;
    TPop3Server& operator=(const TPop3Server&) = delete;

    // The limits of the next Start. REQUIRES: not running.
    void SetLimits(const TServerLimits& limits);
    const TServerLimits& Limits() const;
    // Starts listening on IPv4 and IPv6 (a family that the machine lacks is left out). Throws when the port
    // cannot be had (in use, no right to it) or the server is running already.
    void Start(const TListenSettings& settings);
    // Stops listening, closes every connection, drops the work that waits and lets the work in progress (at most
    // one verification per login thread and one command per command thread) end; then the end-of-connection
    // handler runs for every connection that still has a session. Harmless when not running.
    void Stop();
    bool Active() const;
    // The port listened on (the one the system chose for port 0); 0 while not running.
    uint16_t Port() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace proxy
