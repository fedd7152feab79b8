#include "proxy/Pop3Server.h"

#include <asio.hpp>
#include <atomic>
#include <list>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Settings.h"
#include "platform/Text.h"
#include "proxy/Pop3Protocol.h"

namespace proxy {

namespace {

using asio::ip::tcp;

constexpr std::string_view kServerPortSetting = "ServerPort";
constexpr std::string_view kAllowRemoteSetting = "AllowRemote";

constexpr std::string_view kGreeting = "+OK Welcome to the Tessary Pop3 Server";
constexpr std::string_view kUnknownCommand = "-ERR Sorry, Unknown Command";
constexpr std::string_view kPasswordRequired = "+OK Password required";
constexpr std::string_view kLoginOk = "+OK Login OK";
constexpr std::string_view kLoginFailed = "-ERR Login failed";
constexpr std::string_view kErrPrefix = "-ERR ";
constexpr std::string_view kCommandNotHandled = "Command Not Handled: %s";
constexpr std::string_view kWrongState = "-ERR Wrong State";
constexpr std::string_view kNoopReply = "+OK NOOP";
constexpr std::string_view kPleaseLoginFirst = "-ERR Please login first";
constexpr std::string_view kInvalidSyntax = "-ERR Invalid Syntax";
constexpr std::string_view kClosingChannel = "+OK Closing communication channel";
constexpr std::string_view kSigningOff = "+OK OL POP3 server signing off (maildrop empty)";

// After a failed accept (no free file descriptor, say) the listener waits this long before it accepts again,
// so that the failure does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// A connection's end: the client went away or fell silent, or the server stops.
class TConnectionEnded : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A connection with its own I/O context, driven by its own thread: every read and write runs that context
// until the operation completes or the idle time-out passes.
class TSocketConnection final : public TPop3Connection {
public:
    TSocketConnection(std::chrono::milliseconds idleTimeout, platform::TClock& clock)
        : Clock(clock), FIdleTimeout(idleTimeout) {}

    tcp::socket& Socket() { return FSocket; }

    void Write(std::string_view bytes) override {
        asio::error_code error;
        asio::async_write(FSocket, asio::buffer(bytes.data(), bytes.size()),
                          [&error](const asio::error_code& e, std::size_t) { error = e; });
        Await(error);
    }

    // The next command line. Throws TConnectionEnded when the connection ends first.
    TCommandLineBuffer::TLine ReadLine() {
        for (;;) {
            if (std::optional<TCommandLineBuffer::TLine> line = FInput.Next()) return std::move(*line);
            char buffer[kMaxCommandLine + 2];
            asio::error_code error;
            std::size_t received = 0;
            FSocket.async_read_some(asio::buffer(buffer, FInput.Room()),
                                    [&error, &received](const asio::error_code& e, std::size_t n) {
                                        error = e;
                                        received = n;
                                    });
            Await(error);
            FInput.Append(buffer, received);
        }
    }

    // From any thread: asks the connection to end. Its socket is closed on its own thread, where the pending
    // or the next operation then fails.
    void RequestStop() {
        FStopRequested = true;
        asio::post(FIo, [this] {
            asio::error_code ignored;
            FSocket.close(ignored);
        });
    }

    void Close() {
        asio::error_code ignored;
        FSocket.shutdown(tcp::socket::shutdown_both, ignored);
        FSocket.close(ignored);
    }

    std::thread Thread;
    platform::TClock& Clock;  // of the failed-login delay

private:
    // Runs the operation just started to its end. Throws TConnectionEnded when it failed, when the idle
    // time-out passed first (the socket is then closed) or when the server stops.
    void Await(const asio::error_code& error) {
        FIo.restart();
        FIo.run_for(FIdleTimeout);
        if (!FIo.stopped()) {
            asio::error_code ignored;
            FSocket.close(ignored);
            FIo.run();  // lets the aborted operation finish
            throw TConnectionEnded("idle time-out");
        }
        if (error) throw TConnectionEnded(error.message());
        if (FStopRequested) throw TConnectionEnded("the server stops");
    }

    asio::io_context FIo;
    tcp::socket FSocket{FIo};
    const std::chrono::milliseconds FIdleTimeout;
    std::atomic<bool> FStopRequested{false};
    TCommandLineBuffer FInput;
};

using TCommandHandler = void (*)(TPop3Dialogue&, std::string_view argument);

// The states in which a command is allowed, as a set of bits.
constexpr unsigned kInAuthorization = 1;
constexpr unsigned kInTransaction = 2;
constexpr unsigned kInAnyState = kInAuthorization | kInTransaction;

unsigned StateBit(TPop3State state) {
    switch (state) {
        case TPop3State::Authorization:
            return kInAuthorization;
        case TPop3State::Transaction:
            return kInTransaction;
        case TPop3State::Update:
            break;
    }
    return 0;
}

struct TCommand {
    std::string_view Name;
    TCommandHandler Handler;
    unsigned States;
    std::string_view WrongStateReply;  // the answer in any other state
};

void CmdUser(TPop3Dialogue& d, std::string_view argument) {
    d.UserName = argument;
    d.Connection.WriteLine(kPasswordRequired);
}

// Ends the session of the connection's login at once; with State Update its marked messages are deleted.
void EndSession(TPop3Dialogue& d) {
    d.Events.TessaryPop3ServerDisconnect(d.Connection);
    d.Connection.Tag = 0;
}

void CmdPass(TPop3Dialogue& d, std::string_view argument) {
    if (d.Connection.Tag != 0) {
        // A new login replaces the one this connection holds: that session ends as a dropped connection's
        // does, with nothing deleted, so that no session is left behind without its connection.
        EndSession(d);
        d.Connection.State = TPop3State::Authorization;
    }
    uint32_t sessionId = d.Events.TessaryPop3ServerCheckUser(d.UserName, std::string(argument));
    if (sessionId == 0) {
        d.Clock.SleepFor(kLoginFailureDelay);
        d.Connection.WriteLine(kLoginFailed);
        return;
    }
    d.Connection.Tag = sessionId;
    d.Connection.State = TPop3State::Transaction;
    d.Connection.WriteLine(kLoginOk);
}

void CmdApop(TPop3Dialogue& d, std::string_view) {
    d.Connection.WriteLine(std::string(kErrPrefix) + FormatText(kCommandNotHandled, {"APOP"}));
}

void CmdNoop(TPop3Dialogue& d, std::string_view) { d.Connection.WriteLine(kNoopReply); }

void CmdStat(TPop3Dialogue& d, std::string_view) { d.Events.TessaryPop3ServerSTAT(d.Connection); }

void CmdList(TPop3Dialogue& d, std::string_view argument) {
    d.Events.TessaryPop3ServerLIST(d.Connection, ParseMessageNumber(argument));
}

void CmdRetr(TPop3Dialogue& d, std::string_view argument) {
    d.Events.TessaryPop3ServerRETR(d.Connection, ParseMessageNumber(argument));
}

void CmdDele(TPop3Dialogue& d, std::string_view argument) {
    d.Events.TessaryPop3ServerDELE(d.Connection, ParseMessageNumber(argument));
}

void CmdUidl(TPop3Dialogue& d, std::string_view argument) {
    d.Events.TessaryPop3ServerUIDL(d.Connection, ParseMessageNumber(argument));
}

void CmdTop(TPop3Dialogue& d, std::string_view argument) {
    std::optional<std::pair<int32_t, int32_t>> numbers = ParseTopArguments(argument);
    if (!numbers) {
        d.Connection.WriteLine(kInvalidSyntax);
        return;
    }
    d.Events.TessaryPop3ServerTOP(d.Connection, numbers->first, numbers->second);
}

void CmdRset(TPop3Dialogue& d, std::string_view) { d.Events.TessaryPop3ServerRSET(d.Connection); }

void CmdQuit(TPop3Dialogue& d, std::string_view) {
    if (d.Connection.State == TPop3State::Transaction) {
        // The marked messages are deleted before the reply (RFC 1939's update state), so that a mail program
        // that logs in again at once does not find them still there.
        d.Connection.State = TPop3State::Update;
        EndSession(d);
        d.Connection.WriteLine(kSigningOff);
    } else {
        d.Connection.WriteLine(kClosingChannel);
    }
    d.Closing = true;
}

// Command words match without regard to case.
constexpr TCommand kCommands[] = {
    {"USER", CmdUser, kInAnyState, {}},
    {"PASS", CmdPass, kInAnyState, {}},
    {"APOP", CmdApop, kInAuthorization, kWrongState},
    {"NOOP", CmdNoop, kInAnyState, {}},
    {"STAT", CmdStat, kInTransaction, kPleaseLoginFirst},
    {"LIST", CmdList, kInTransaction, kPleaseLoginFirst},
    {"RETR", CmdRetr, kInTransaction, kPleaseLoginFirst},
    {"DELE", CmdDele, kInTransaction, kPleaseLoginFirst},
    {"UIDL", CmdUidl, kInTransaction, kPleaseLoginFirst},
    {"TOP", CmdTop, kInTransaction, kPleaseLoginFirst},
    {"RSET", CmdRset, kInTransaction, kPleaseLoginFirst},
    {"QUIT", CmdQuit, kInAnyState, {}},
};

void Dispatch(TPop3Dialogue& d, std::string_view line) {
    std::size_t blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    std::string_view argument = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    for (const TCommand& command : kCommands) {
        if (!platform::EqualsNoCase(word, command.Name)) continue;
        if ((command.States & StateBit(d.Connection.State)) == 0)
            d.Connection.WriteLine(command.WrongStateReply);
        else
            command.Handler(d, argument);
        return;
    }
    d.Connection.WriteLine(kUnknownCommand);
}

// One listening socket with the connection that its next accept fills.
struct TListener {
    explicit TListener(asio::io_context& io) : Acceptor(io), RetryTimer(io) {}
    tcp::acceptor Acceptor;
    asio::steady_timer RetryTimer;
    std::unique_ptr<TSocketConnection> Pending;
};

bool IsMissingFamily(const asio::error_code& error) {
    return error == std::errc::address_family_not_supported || error == std::errc::address_not_available;
}

}  // namespace

void AnswerCommandLine(TPop3Dialogue& dialogue, const TCommandLineBuffer::TLine& line) {
    if (line.Overlong)
        dialogue.Connection.WriteLine(kUnknownCommand);
    else
        Dispatch(dialogue, line.Text);
}

void TPop3Connection::WriteLine(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    out.append("\r\n");
    Write(out);
}

TListenSettings ReadListenSettings() {
    platform::TSettingsSection section = platform::TSettingsSection::ForReading(platform::kSectionPop3);
    TListenSettings settings;
    int32_t port = section.ReadInteger(kServerPortSetting, kDefaultPop3Port);
    if (port >= 0 && port <= 65535) settings.Port = static_cast<uint16_t>(port);
    settings.AllowRemote = section.ReadBool(kAllowRemoteSetting, false);
    return settings;
}

class TPop3Server::TImpl {
public:
    explicit TImpl(TPop3ServerEvents& events) : FEvents(events) {}

    // Everything of one Start..Stop. The listening thread alone touches Listeners, Connections and Stopping
    // while it runs; Stop takes them over once it has ended.
    struct TRunning {
        asio::io_context Io;  // declared first: the sockets and timers below belong to it
        std::list<TListener> Listeners;
        std::list<std::unique_ptr<TSocketConnection>> Connections;
        bool Stopping = false;
        uint16_t Port = 0;
        std::thread Thread;
    };

    void Start(const TListenSettings& settings) {
        if (FRunning) throw std::logic_error("the POP3 server is running already");
        auto running = std::make_unique<TRunning>();
        std::vector<asio::ip::address> addresses;
        if (settings.AllowRemote)
            addresses = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
        else
            addresses = {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
        uint16_t port = settings.Port;
        for (const asio::ip::address& address : addresses) {
            TListener& listener = running->Listeners.emplace_back(running->Io);
            asio::error_code error = Listen(listener.Acceptor, tcp::endpoint(address, port));
            if (error && address.is_v6() && IsMissingFamily(error) && running->Listeners.size() > 1) {
                running->Listeners.pop_back();  // a machine without IPv6 is served on IPv4 alone
                continue;
            }
            if (error) throw std::system_error(error, "cannot listen on POP3 port " + std::to_string(port));
            // The IPv6 socket takes the port that the system chose for the IPv4 one.
            port = listener.Acceptor.local_endpoint().port();
        }
        running->Port = port;
        for (TListener& listener : running->Listeners) Accept(*running, listener);
        running->Thread = std::thread([io = &running->Io] { io->run(); });
        FRunning = std::move(running);
    }

    void Stop() {
        if (!FRunning) return;
        TRunning& r = *FRunning;
        asio::post(r.Io, [&r] {
            r.Stopping = true;
            for (TListener& listener : r.Listeners) {
                asio::error_code ignored;
                listener.Acceptor.close(ignored);
                listener.RetryTimer.cancel();
            }
            for (auto& connection : r.Connections) connection->RequestStop();
        });
        r.Thread.join();
        // The listening thread has ended; the connections still running are waited for here.
        for (auto& connection : r.Connections) {
            connection->RequestStop();
            connection->Thread.join();
        }
        FRunning.reset();
    }

    TPop3ServerEvents& FEvents;
    std::atomic<std::chrono::milliseconds> FIdleTimeout{kDefaultIdleTimeout};
    std::atomic<platform::TClock*> FClock{&platform::SystemClock()};
    std::unique_ptr<TRunning> FRunning;

private:
    static asio::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
        asio::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        return error;
    }

    // Runs on the listening thread (the first call on the starting one, before that thread exists).
    void Accept(TRunning& r, TListener& listener) {
        listener.Pending = std::make_unique<TSocketConnection>(FIdleTimeout.load(), *FClock.load());
        listener.Acceptor.async_accept(
            listener.Pending->Socket(), [this, &r, &listener](const asio::error_code& error) {
                if (r.Stopping || error == asio::error::operation_aborted) return;
                if (error) {
                    listener.RetryTimer.expires_after(kAcceptRetryDelay);
                    listener.RetryTimer.async_wait([this, &r, &listener](const asio::error_code& waitError) {
                        if (!waitError && !r.Stopping) Accept(r, listener);
                    });
                    return;
                }
                TSocketConnection& connection = *r.Connections.emplace_back(std::move(listener.Pending));
                try {
                    connection.Thread = std::thread([this, &r, &connection] {
                        Serve(connection);
                        // The listening thread joins this thread and frees the connection.
                        asio::post(r.Io, [&r, &connection] { Reap(r, connection); });
                    });
                } catch (const std::system_error&) {
                    // No thread to be had (the system's limit): this client is turned away, the others are
                    // served on.
                    r.Connections.pop_back();
                }
                Accept(r, listener);
            });
    }

    static void Reap(TRunning& r, TSocketConnection& connection) {
        for (auto it = r.Connections.begin(); it != r.Connections.end(); ++it) {
            if (it->get() != &connection) continue;
            connection.Thread.join();
            r.Connections.erase(it);
            return;
        }
    }

    // The whole life of one connection, on its own thread.
    void Serve(TSocketConnection& connection) {
        TPop3Dialogue dialogue{connection, FEvents, connection.Clock, {}, false};
        try {
            connection.WriteLine(kGreeting);
            while (!dialogue.Closing) AnswerCommandLine(dialogue, connection.ReadLine());
        } catch (...) {
            // The connection ends here: the client went away or fell silent, the server stops, or a handler
            // failed (a database error ends the connection that met it).
        }
        try {
            FEvents.TessaryPop3ServerDisconnect(connection);
        } catch (...) {
            // A failed commit leaves the messages stored; the client sees them again at its next login.
        }
        connection.Close();
    }
};

TPop3Server::TPop3Server(TPop3ServerEvents& events) : FImpl(std::make_unique<TImpl>(events)) {}

TPop3Server::~TPop3Server() { Stop(); }

void TPop3Server::SetIdleTimeout(std::chrono::milliseconds timeout) { FImpl->FIdleTimeout = timeout; }

void TPop3Server::SetClock(platform::TClock& clock) { FImpl->FClock = &clock; }

void TPop3Server::Start(const TListenSettings& settings) { FImpl->Start(settings); }

void TPop3Server::Stop() { FImpl->Stop(); }

bool TPop3Server::Active() const { return FImpl->FRunning != nullptr; }

uint16_t TPop3Server::Port() const { return FImpl->FRunning ? FImpl->FRunning->Port : 0; }

}  // namespace proxy
