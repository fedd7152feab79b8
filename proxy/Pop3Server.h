#pragma once
// The local POP3 server: listens on the port of the settings, runs every connection on a thread of its own,
// frames command lines, answers the login commands and the state checks itself and hands the maildrop
// commands to its events (the proxy data module).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "proxy/Pop3Protocol.h"

namespace proxy {

// The local POP3 port when the settings name none.
inline constexpr uint16_t kDefaultPop3Port = 110;
// A connection that sends nothing (or takes none of our output) for this long is closed like a dropped one,
// so that a vanished client cannot hold a thread for ever.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::minutes(10);
// A refused PASS is answered only after this long, as mature POP3 servers do: a client guessing passwords gets
// one guess per connection every two seconds, and a wrong password and an unknown user name take the same
// time. The connection's own thread waits, holding no lock, so other sessions go on meanwhile.
inline constexpr std::chrono::milliseconds kLoginFailureDelay{2000};

// Authorization after connecting; Transaction after a successful PASS; Update after QUIT in the
// transaction state, until the connection closes.
enum class TPop3State { Authorization, Transaction, Update };

// One client connection as the event handlers see it. Used only by the connection's own thread.
class TPop3Connection {
public:
    virtual ~TPop3Connection() = default;

    // The SessionId of the login; 0 while not logged in.
    uint32_t Tag = 0;
    TPop3State State = TPop3State::Authorization;

    // Writes `bytes` as they are. Throws when the client is gone, takes nothing for the idle time-out, or the
    // server stops; the connection then ends.
    virtual void Write(std::string_view bytes) = 0;
    // Writes `line` followed by CR LF; throws as Write.
    void WriteLine(std::string_view line);
};

// The handlers of the maildrop commands and of the end of a connection, run on the connection's thread.
// A handler that throws ends its connection (TessaryPop3ServerDisconnect still runs for it).
class TPop3ServerEvents {
public:
    virtual ~TPop3ServerEvents() = default;

    // Checks a login; returns the new SessionId, or 0 when refused.
    virtual uint32_t TessaryPop3ServerCheckUser(const std::string& userName, const std::string& password) = 0;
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

// The state of one connection's dialogue after the greeting, which its command handlers share. Used only by
// the connection's own thread.
struct TPop3Dialogue {
    TPop3Connection& Connection;
    TPop3ServerEvents& Events;
    platform::TClock& Clock;  // of the failed-login delay
    std::string UserName;     // from the last USER
    bool Closing = false;     // QUIT was answered; the connection closes
};

// Answers one command line of the dialogue: the login commands and the state checks here, the maildrop
// commands through the events; an overlong line as an unknown command. Throws what the connection's writes
// and the events throw.
void AnswerCommandLine(TPop3Dialogue& dialogue, const TCommandLineBuffer::TLine& line);

// Where and how the server listens.
struct TListenSettings {
    uint16_t Port = kDefaultPop3Port;  // 0: a free port of the system's choosing (see TPop3Server::Port)
    bool AllowRemote = false;          // false: the loopback addresses 127.0.0.1 and ::1 only
};

// The settings Pop3 / ServerPort (default 110; a value outside 0..65535 counts as missing) and
// Pop3 / AllowRemote (default false).
TListenSettings ReadListenSettings();

// The POP3 server. Start and Stop are called from one thread (the owner's); the connections run on threads
// of their own and call the events from there.
class TPop3Server {
public:
    // `events` must outlive the server, or at least every Start..Stop.
    explicit TPop3Server(TPop3ServerEvents& events);
    // Stops the server.
    ~TPop3Server();
    TPop3Server(const TPop3Server&) = delete;
    TPop3Server& operator=(const TPop3Server&) = delete;

    // The idle time-out of connections accepted from now on.
    void SetIdleTimeout(std::chrono::milliseconds timeout);
    // The clock on which connections accepted from now on wait out kLoginFailureDelay; the system's clock
    // unless set. `clock` must outlive those connections.
    void SetClock(platform::TClock& clock);
    // Starts listening on IPv4 and IPv6 (a family that the machine lacks is left out). Throws when the port
    // cannot be had (in use, no right to it) or the server is running already.
    void Start(const TListenSettings& settings);
    // Stops listening, closes every connection (the end-of-connection handler runs for each) and waits for
    // their threads; a connection in its failed-login delay ends when that delay is over. Harmless when not
    // running.
    void Stop();
    bool Active() const;
    // The port listened on (the one the system chose for port 0); 0 while not running.
    uint16_t Port() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace proxy
