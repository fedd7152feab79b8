#include "proxy/Pop3Server.h"

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "platform/Settings.h"
#include "platform/Text.h"

namespace proxy {

namespace {

using asio::ip::tcp;
using TSteadyTime = std::chrono::steady_clock::time_point;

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
constexpr std::string_view kTooManyBadCommands = "-ERR Too many bad commands";
constexpr std::string_view kTooManyConnections = "-ERR Too many connections, try again later";
constexpr std::string_view kTooManyFromAddress = "-ERR Too many connections from your address, try again later";

// After a failed accept (no free file descriptor, say) the listener waits this long before it accepts again,
// so that the failure does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The penalty of an address is forgotten this long after its last refused login (Dovecot's auth penalty
// forgets after an hour too).
constexpr std::chrono::hours kPenaltyMemory{1};
// Max. addresses whose penalty is remembered; beyond it the one refused longest ago is forgotten first, so that
// clients of ever new addresses cannot grow the table.
constexpr std::size_t kMaxPenalizedAddresses = 4096;
// Refusals beyond this many do not raise the penalty any further (PenaltyMax is reached long before).
constexpr int kMostCountedFailures = 16;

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
    d.PendingPassword = std::string(argument);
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

// Answers `line`; false when it was a bad command (unknown, or not allowed in this state).
bool Dispatch(TPop3Dialogue& d, std::string_view line) {
    std::size_t blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    std::string_view argument = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    for (const TCommand& command : kCommands) {
        if (!platform::EqualsNoCase(word, command.Name)) continue;
        if ((command.States & StateBit(d.Connection.State)) == 0) {
            d.Connection.WriteLine(command.WrongStateReply);
            return false;
        }
        command.Handler(d, argument);
        return true;
    }
    d.Connection.WriteLine(kUnknownCommand);
    return false;
}

bool IsMissingFamily(const asio::error_code& error) {
    return error == std::errc::address_family_not_supported || error == std::errc::address_not_available;
}

// A fixed set of threads that run jobs in the order they come, those posted as urgent before the others.
// Thread-safe.
class TWorkPool {
public:
    explicit TWorkPool(int threads) {
        for (int i = 0; i < threads; ++i) FThreads.emplace_back([this] { Run(); });
    }
    ~TWorkPool() { Stop(); }
    TWorkPool(const TWorkPool&) = delete;
    TWorkPool& operator=(const TWorkPool&) = delete;

    // Queues `job`; dropped when the pool stops before it runs. `job` must not throw.
    void Post(std::function<void()> job, bool urgent = false) {
        {
            std::scoped_lock lock(FLock);
            if (FStopping) return;
            (urgent ? FUrgent : FJobs).push_back(std::move(job));
        }
        FWake.notify_one();
    }
    // Drops the jobs that wait and waits for those in progress.
    void Stop() {
        std::deque<std::function<void()>> dropped, droppedUrgent;
        {
            std::scoped_lock lock(FLock);
            FStopping = true;
            dropped.swap(FJobs);
            droppedUrgent.swap(FUrgent);
        }
        FWake.notify_all();
        for (std::thread& thread : FThreads)
            if (thread.joinable()) thread.join();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(FLock);
                FWake.wait(lock, [this] { return FStopping || !FUrgent.empty() || !FJobs.empty(); });
                if (FStopping) return;
                std::deque<std::function<void()>>& from = FUrgent.empty() ? FJobs : FUrgent;
                job = std::move(from.front());
                from.pop_front();
            }
            job();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FUrgent;  // guarded by FLock
    std::deque<std::function<void()>> FJobs;    // guarded by FLock
    bool FStopping = false;                     // guarded by FLock
    std::vector<std::thread> FThreads;
};

// A message that RETR or TOP sends, with where its sending has got to.
struct TMessageStream {
    TMessageStream(std::string message, int32_t bodyLines) : Message(std::move(message)), Lines(Message, bodyLines) {}
    const std::string Message;
    TMessageLines Lines;  // reads Message
};

class TServerConnection;

// The logins of each address, the way Dovecot's auth penalty treats them: once logins of an address were refused,
// each of its logins waits, before anything is checked, until a penalty has passed since the last refusal
// (PenaltyStart, doubled for each refusal after the first, at most PenaltyMax); a login that is let in ends the
// penalty. And of the logins of one address that need a password verified, one is verified at a time, the others
// wait their turn (with the penalty again, which the refusal before them may have raised). However many
// connections a guesser opens from one address, its passwords are verified one after the other, one per penalty.
// Used by the I/O thread only.
class TLoginGate {
public:
    explicit TLoginGate(const TServerLimits& limits) : FLimits(limits) {}

    // How long a login of `address` waits before anything is checked.
    std::chrono::steady_clock::duration PenaltyWait(const asio::ip::address& address, TSteadyTime now) {
        auto found = FEntries.find(address);
        return found == FEntries.end() ? std::chrono::steady_clock::duration::zero() : WaitOf(found->second, now);
    }
    // `connection` has a login to verify: its TakeTurn is called, now or when the verifications ahead of it are
    // over.
    void Enter(const std::shared_ptr<TServerConnection>& connection, TSteadyTime now);
    // A login of `address` was let in (its penalty ends), or refused after a verification.
    void Record(const asio::ip::address& address, bool accepted, TSteadyTime now);
    // The login of `address` that had the turn is over; the next one waiting takes it.
    void Leave(const asio::ip::address& address, TSteadyTime now);
    // Whether logins of `address` were refused lately: its logins then wait behind those of other addresses for
    // a verification.
    bool Penalized(const asio::ip::address& address) const {
        auto found = FEntries.find(address);
        return found != FEntries.end() && found->second.Failures > 0;
    }

private:
    struct TEntry {
        int Failures = 0;
        TSteadyTime LastFailure;
        bool Busy = false;                                     // a login of the address has the turn
        std::deque<std::weak_ptr<TServerConnection>> Waiting;  // the logins after it
    };

    // How long a login of the address waits now.
    std::chrono::steady_clock::duration WaitOf(const TEntry& entry, TSteadyTime now) const {
        if (entry.Failures == 0 || now - entry.LastFailure >= kPenaltyMemory) return {};
        std::chrono::steady_clock::duration penalty = FLimits.PenaltyStart;
        for (int i = 1; i < entry.Failures && penalty < FLimits.PenaltyMax; ++i) penalty *= 2;
        penalty = std::min<std::chrono::steady_clock::duration>(penalty, FLimits.PenaltyMax);
        return std::max(entry.LastFailure + penalty - now, std::chrono::steady_clock::duration::zero());
    }
    static bool Idle(const TEntry& entry) { return !entry.Busy && entry.Waiting.empty(); }
    // Forgets the idle addresses refused long ago; when the table is full, also the idle one refused longest ago.
    void MakeRoom(TSteadyTime now) {
        if (FEntries.size() < kMaxPenalizedAddresses) return;
        std::erase_if(FEntries, [now](const auto& item) {
            return Idle(item.second) && now - item.second.LastFailure >= kPenaltyMemory;
        });
        auto oldest = FEntries.end();
        for (auto it = FEntries.begin(); it != FEntries.end(); ++it)
            if (Idle(it->second) && (oldest == FEntries.end() || it->second.LastFailure < oldest->second.LastFailure))
                oldest = it;
        if (FEntries.size() >= kMaxPenalizedAddresses && oldest != FEntries.end()) FEntries.erase(oldest);
    }

    const TServerLimits& FLimits;
    std::map<asio::ip::address, TEntry> FEntries;
};

}  // namespace

void AnswerCommandLine(TPop3Dialogue& dialogue, const TCommandLineBuffer::TLine& line) {
    bool good = false;
    if (line.Overlong)
        dialogue.Connection.WriteLine(kUnknownCommand);
    else
        good = Dispatch(dialogue, line.Text);
    dialogue.BadCommands = good ? 0 : dialogue.BadCommands + 1;
    if (dialogue.BadCommands >= kMaxBadCommands) {
        dialogue.Connection.WriteLine(kTooManyBadCommands);
        dialogue.Closing = true;
    }
}

void AnswerLogin(TPop3Dialogue& dialogue, uint32_t sessionId) {
    dialogue.PendingPassword.reset();
    if (sessionId == 0) {
        dialogue.Connection.WriteLine(kLoginFailed);
        return;
    }
    dialogue.Connection.Tag = sessionId;
    dialogue.Connection.State = TPop3State::Transaction;
    dialogue.Connection.WriteLine(kLoginOk);
}

void TPop3Connection::WriteLine(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 2);
    out.append(line);
    out.append("\r\n");
    Write(out);
}

void TPop3Connection::WriteMessage(std::string_view statusLine, std::string message, int32_t bodyLines) {
    // The status line travels with the first piece of the message and the final "." with the last, so that a
    // message of up to a piece goes out in one write: a small write behind unacknowledged data waits for the
    // client's delayed acknowledgement (Nagle's rule), some 40 ms per message.
    std::string pending(statusLine);
    pending += "\r\n";
    TMessageLines lines(message, bodyLines);
    while (lines.Next(pending)) {
        if (pending.size() < kMessageChunkSize) continue;
        Write(pending);
        pending.clear();
    }
    pending += ".\r\n";
    Write(pending);
}

TListenSettings ReadListenSettings() {
    platform::TSettingsSection section = platform::TSettingsSection::ForReading(platform::kSectionPop3);
    TListenSettings settings;
    int32_t port = section.ReadInteger(kServerPortSetting, kDefaultPop3Port);
    if (port >= 0 && port <= 65535) settings.Port = static_cast<uint16_t>(port);
    settings.AllowRemote = section.ReadBool(kAllowRemoteSetting, false);
    return settings;
}

namespace {

// One listening socket.
struct TListener {
    explicit TListener(asio::io_context& io) : Acceptor(io), RetryTimer(io) {}
    tcp::acceptor Acceptor;
    asio::steady_timer RetryTimer;
};

// Everything of one Start..Stop. The I/O thread alone touches the sockets, the timers, Connections, the counts and
// Gate while it runs; Stop takes them over once it has ended.
struct TRunning {
    TRunning(TPop3ServerEvents& events, const TServerLimits& limits) : Events(events), Limits(limits), Gate(Limits) {}

    TPop3ServerEvents& Events;
    const TServerLimits Limits;
    asio::io_context Io;  // declared before the sockets and timers that belong to it
    asio::executor_work_guard<asio::io_context::executor_type> KeepRunning = asio::make_work_guard(Io);
    std::list<TListener> Listeners;
    std::unordered_set<std::shared_ptr<TServerConnection>> Connections;  // until their end is wholly done
    std::size_t Open = 0;                                                // connections whose socket is open
    std::map<asio::ip::address, std::size_t> OpenByAddress;              // no entry for none
    TLoginGate Gate;
    bool Stopping = false;
    uint16_t Port = 0;
    // The pools end before Io: their last jobs post to it.
    TWorkPool Commands{TPop3Server::kCommandThreads};
    TWorkPool Logins{TPop3Server::kLoginThreads};
    std::thread IoThread;
};

// What the check of a login found.
struct TLoginCheck {
    uint32_t SessionId = 0;  // 0: not let in
    bool Verified = false;   // a password hash was verified (a refusal then counts against the address)
};

// One client connection. Its dialogue runs on the I/O thread before the login and on the command threads after it,
// one step at a time: the connection reads the next command only when it has answered everything and written every
// reply, so it holds at most one command line and one reply, and no thread waits for its client.
class TServerConnection final : public TPop3Connection, public std::enable_shared_from_this<TServerConnection> {
public:
    TServerConnection(TRunning& running, tcp::socket socket, asio::ip::address peer)
        : FRunning(running),
          FSocket(std::move(socket)),
          FPeer(std::move(peer)),
          FIdleTimer(running.Io),
          FDelayTimer(running.Io),
          FDialogue(*this, running.Events) {}

    void Write(std::string_view bytes) override {
        if (FOutput.empty() || FOutput.back().Stream) FOutput.emplace_back();
        FOutput.back().Bytes.append(bytes);
    }
    void WriteMessage(std::string_view statusLine, std::string message, int32_t bodyLines) override {
        WriteLine(statusLine);
        FOutput.push_back({{}, std::make_unique<TMessageStream>(std::move(message), bodyLines)});
        Write(".\r\n");
    }

    // The I/O thread's steps.
    const asio::ip::address& Peer() const { return FPeer; }
    bool Ended() const { return FEnded; }

    void Start() {
        WriteLine(kGreeting);
        if (!Flush()) Proceed();
    }

    // Closes the socket; once the work in progress is over, the session (if any) ends on a command thread.
    void End() {
        if (FEnded) return;
        FEnded = true;
        FGone = true;
        asio::error_code ignored;
        FIdleTimer.cancel();
        FDelayTimer.cancel();
        FSocket.shutdown(tcp::socket::shutdown_both, ignored);
        FSocket.close(ignored);
        --FRunning.Open;
        auto count = FRunning.OpenByAddress.find(FPeer);
        if (--count->second == 0) FRunning.OpenByAddress.erase(count);
        if (FWaitingTurn) {
            // Nothing runs for it: the gate passes over it when its turn comes.
            FWaitingTurn = false;
            FBusy = false;
        }
        if (!FBusy) Finish();
    }

    // The login has the address's turn for a verification: after `wait` (the address's penalty) it is verified.
    void TakeTurn(std::chrono::steady_clock::duration wait) {
        FWaitingTurn = false;
        FHasTurn = true;
        if (wait <= std::chrono::steady_clock::duration::zero())
            CheckLogin();
        else
            Wait(wait, [this] { CheckLogin(); });
    }

private:
    // Some output waits to be written, or something of a message to be converted.
    struct TOutput {
        std::string Bytes;
        std::unique_ptr<TMessageStream> Stream;
    };

    // Answers the command lines that have come, one at a time, and reads when there is none. REQUIRES: idle
    // (no work in progress, every reply written).
    void Proceed() {
        try {
            while (!FEnded) {
                if (FDialogue.Closing) {
                    End();
                    return;
                }
                std::optional<TCommandLineBuffer::TLine> line = FInput.Next();
                if (!line) {
                    if (FInputClosed)
                        End();
                    else
                        Read();
                    return;
                }
                if (State != TPop3State::Authorization) {
                    // The events' work on the mail tables is done on a command thread.
                    RunOn(
                        FRunning.Commands, false,
                        [self = shared_from_this(), line = std::move(*line)] {
                            AnswerCommandLine(self->FDialogue, line);
                            return true;
                        },
                        [this](bool) { Answered(); });
                    return;
                }
                // Before the login nothing but this dialogue is asked: answered here at once.
                AnswerCommandLine(FDialogue, *line);
                if (FDialogue.PendingPassword) {
                    BeginLogin();
                    return;
                }
                if (Flush()) return;
            }
        } catch (...) {
            End();
        }
    }

    // A command's work is over: its reply goes out, or its login is checked.
    void Answered() {
        if (FEnded)
            Finish();
        else if (FDialogue.PendingPassword)
            BeginLogin();
        else if (!Flush())
            Proceed();
    }

    // A PASS: the address's penalty, the known logins on a command thread, then the address's turn for a
    // verification on the login thread; a refusal is answered after LoginFailureDelay. Meanwhile the connection
    // watches for its client hanging up: a login nobody waits for is dropped, its password not verified.
    void BeginLogin() {
        FLoginPending = true;
        FBusy = true;
        Read();
        auto wait = FRunning.Gate.PenaltyWait(FPeer, std::chrono::steady_clock::now());
        if (wait <= std::chrono::steady_clock::duration::zero())
            CheckKnownLogin();
        else
            Wait(wait, [this] { CheckKnownLogin(); });
    }

    void CheckKnownLogin() {
        RunOn(
            FRunning.Commands, false,
            [self = shared_from_this(), user = FDialogue.UserName, password = *FDialogue.PendingPassword] {
                return self->FGone ? 0 : self->FRunning.Events.TessaryPop3ServerCheckKnownUser(user, password);
            },
            [this](uint32_t sessionId) {
                if (sessionId != 0 || FEnded) {
                    LoginChecked({sessionId, false});
                    return;
                }
                FBusy = true;
                FWaitingTurn = true;
                FRunning.Gate.Enter(shared_from_this(), std::chrono::steady_clock::now());
            });
    }

    void CheckLogin() {
        // Addresses whose logins were refused lately wait behind the others for the verification.
        RunOn(
            FRunning.Logins, !FRunning.Gate.Penalized(FPeer),
            [self = shared_from_this(), user = FDialogue.UserName, password = *FDialogue.PendingPassword] {
                if (self->FGone) return TLoginCheck{};
                return TLoginCheck{self->FRunning.Events.TessaryPop3ServerCheckUser(user, password), true};
            },
            [this](TLoginCheck check) { LoginChecked(check); });
    }

    void LoginChecked(TLoginCheck check) {
        if (check.SessionId != 0 || check.Verified)
            FRunning.Gate.Record(FPeer, check.SessionId != 0, std::chrono::steady_clock::now());
        LeaveTurn();
        if (check.SessionId == 0 && !FEnded) {
            Wait(FRunning.Limits.LoginFailureDelay, [this] { AnswerLoginNow(0); });
            return;
        }
        // Also for a client gone meanwhile: its session then ends with the connection.
        AnswerLoginNow(check.SessionId);
    }

    void AnswerLoginNow(uint32_t sessionId) {
        FLoginPending = false;
        AnswerLogin(FDialogue, sessionId);
        Answered();
    }

    void LeaveTurn() {
        if (!FHasTurn) return;
        FHasTurn = false;
        FRunning.Gate.Leave(FPeer, std::chrono::steady_clock::now());
    }

    // Runs `work` on `pool`, then `then` with its result on the I/O thread; a failed work ends the connection.
    template <class TWork, class TThen>
    void RunOn(TWorkPool& pool, bool urgent, TWork work, TThen then) {
        using TResult = std::invoke_result_t<TWork&>;
        FBusy = true;
        pool.Post(
            [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
                std::optional<TResult> result;
                try {
                    result = work();
                } catch (...) {
                    // A handler's failure (a database error) ends the connection that met it.
                }
                asio::post(self->FRunning.Io, [self, result = std::move(result), then = std::move(then)]() mutable {
                    self->FBusy = false;
                    if (!result) {
                        self->End();
                        return;
                    }
                    self->Step([&] { then(std::move(*result)); });
                });
            },
            urgent);
    }

    // Waits `time` without a thread, then runs `then`; when the connection ends first, it is done with.
    template <class TThen>
    void Wait(std::chrono::steady_clock::duration time, TThen then) {
        FBusy = true;
        FDelayTimer.expires_after(time);
        FDelayTimer.async_wait([self = shared_from_this(), then = std::move(then)](const asio::error_code& error) {
            self->FBusy = false;
            if (error || self->FEnded) {
                self->Finish();
                return;
            }
            self->Step(then);
        });
    }

    // Runs one step of the dialogue on the I/O thread; a failure ends the connection.
    template <class TStep>
    void Step(TStep step) {
        try {
            step();
        } catch (...) {
            End();
        }
    }

    // Reads what the client sends: while the connection is idle, the next command line (under the idle time-out);
    // while its login is checked, whether the client hangs up.
    void Read() {
        if (!FBusy) ArmIdleTimer();
        if (FReading) return;
        FReading = true;
        FSocket.async_read_some(asio::buffer(FReadBuffer, FInput.Room()),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t received) {
                                    self->Received(error, received);
                                });
    }

    void Received(const asio::error_code& error, std::size_t received) {
        FReading = false;
        if (!FWriting) FIdleTimer.cancel();
        if (FEnded) return;
        if (error == asio::error::eof && !FLoginPending) {
            // What came before the end is still answered.
            FInputClosed = true;
        } else if (error) {
            End();
            return;
        }
        FInput.Append(FReadBuffer, received);
        if (!FBusy && !FWriting) {
            Proceed();
        } else if (FLoginPending) {
            // A mail program waits for the answer to its PASS; one that sends more than a command line meanwhile
            // is no mail program, and one whose input is not read cannot be seen hanging up.
            if (FInput.Room() > 0)
                Read();
            else
                End();
        }
    }

    // Starts writing what waits, a piece of a message at a time; false when nothing waits.
    bool Flush() {
        FBatch.clear();
        while (!FOutput.empty() && FBatch.size() < kMessageChunkSize) {
            TOutput& front = FOutput.front();
            if (!front.Stream) {
                FBatch += front.Bytes;
                FOutput.pop_front();
            } else if (!front.Stream->Lines.Next(FBatch)) {
                FOutput.pop_front();
            }
        }
        if (FBatch.empty()) return false;
        ArmIdleTimer();
        FWriting = true;
        asio::async_write(FSocket, asio::buffer(FBatch),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              self->FWriting = false;
                              self->FIdleTimer.cancel();
                              if (self->FEnded) return;
                              if (error) {
                                  self->End();
                                  return;
                              }
                              if (!self->Flush()) self->Proceed();
                          });
        return true;
    }

    // A client that sends nothing while we wait for it, or takes none of our output, for the idle time-out is
    // closed like a dropped one.
    void ArmIdleTimer() {
        FIdleTimer.expires_after(FRunning.Limits.IdleTimeout);
        FIdleTimer.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->End();
        });
    }

    // The connection has ended and no work of it is in progress: its turn at the address passes on, its session
    // ends on a command thread, and then it is done with.
    void Finish() {
        if (FFinished) return;
        FFinished = true;
        FOutput.clear();
        LeaveTurn();
        if (Tag == 0) {
            FRunning.Connections.erase(shared_from_this());
            return;
        }
        FRunning.Commands.Post([self = shared_from_this()] {
            try {
                self->FRunning.Events.TessaryPop3ServerDisconnect(*self);
            } catch (...) {
                // A failed commit leaves the messages stored; the client sees them again at its next login.
            }
            self->Tag = 0;
            asio::post(self->FRunning.Io, [self] { self->FRunning.Connections.erase(self); });
        });
    }

    TRunning& FRunning;
    tcp::socket FSocket;
    const asio::ip::address FPeer;
    asio::steady_timer FIdleTimer;
    asio::steady_timer FDelayTimer;  // the penalty and the failed-login delay
    TPop3Dialogue FDialogue;
    TCommandLineBuffer FInput;
    char FReadBuffer[kMaxCommandLine + 2];
    std::deque<TOutput> FOutput;
    std::string FBatch;              // being written
    bool FBusy = false;              // work of the connection runs on a pool, waits on FDelayTimer or for its turn
    bool FWaitingTurn = false;       // its login waits for the address's turn to be verified (nothing runs for it)
    bool FHasTurn = false;           // its login has the address's turn
    bool FLoginPending = false;      // a PASS is not answered yet
    bool FReading = false;           // a read is under way
    bool FWriting = false;           // a write is under way
    bool FInputClosed = false;       // the client has sent its last bytes
    bool FEnded = false;             // the socket is closed
    bool FFinished = false;          // ended, and no work of it is left
    std::atomic<bool> FGone{false};  // FEnded, for the pools: the work of a login nobody waits for is dropped
};

void TLoginGate::Enter(const std::shared_ptr<TServerConnection>& connection, TSteadyTime now) {
    auto found = FEntries.find(connection->Peer());
    if (found == FEntries.end()) {
        MakeRoom(now);
        found = FEntries.emplace(connection->Peer(), TEntry{}).first;
    }
    TEntry& entry = found->second;
    if (entry.Busy) {
        entry.Waiting.push_back(connection);
        return;
    }
    entry.Busy = true;
    connection->TakeTurn(WaitOf(entry, now));
}

void TLoginGate::Record(const asio::ip::address& address, bool accepted, TSteadyTime now) {
    auto found = FEntries.find(address);
    if (found == FEntries.end()) {
        if (accepted) return;
        MakeRoom(now);
        found = FEntries.emplace(address, TEntry{}).first;
    }
    TEntry& entry = found->second;
    if (accepted) {
        entry.Failures = 0;
        if (Idle(entry)) FEntries.erase(found);
        return;
    }
    entry.Failures = std::min(entry.Failures + 1, kMostCountedFailures);
    entry.LastFailure = now;
}

void TLoginGate::Leave(const asio::ip::address& address, TSteadyTime now) {
    auto found = FEntries.find(address);
    if (found == FEntries.end()) return;
    TEntry& entry = found->second;
    entry.Busy = false;
    while (!entry.Waiting.empty()) {
        std::shared_ptr<TServerConnection> next = entry.Waiting.front().lock();
        entry.Waiting.pop_front();
        if (next == nullptr || next->Ended()) continue;
        entry.Busy = true;
        next->TakeTurn(WaitOf(entry, now));
        return;
    }
    if (entry.Failures == 0) FEntries.erase(found);
}

void RunIo(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // Every step of a connection catches its own failures; whatever still comes here must not end the
            // process (nor the server): the loop goes on.
        }
    }
}

// Writes `reply` to a client that is turned away, as far as the socket takes it at once, and closes it.
void TurnAway(tcp::socket& socket, std::string_view reply) {
    asio::error_code ignored;
    std::string line = std::string(reply) + "\r\n";
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(line), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

class TPop3Server::TImpl {
public:
    explicit TImpl(TPop3ServerEvents& events) : FEvents(events) {}

    void Start(const TListenSettings& settings) {
        if (FRunning) throw std::logic_error("the POP3 server is running already");
        auto running = std::make_unique<TRunning>(FEvents, FLimits);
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
        running->IoThread = std::thread([io = &running->Io] { RunIo(*io); });
        FRunning = std::move(running);
    }

    void Stop() {
        if (!FRunning) return;
        TRunning& r = *FRunning;
        std::promise<void> closed;
        asio::post(r.Io, [&r, &closed] {
            r.Stopping = true;
            for (TListener& listener : r.Listeners) {
                asio::error_code ignored;
                listener.Acceptor.close(ignored);
                listener.RetryTimer.cancel();
            }
            // End() may finish a connection, which takes it out of the set.
            std::vector<std::shared_ptr<TServerConnection>> connections(r.Connections.begin(), r.Connections.end());
            for (const auto& connection : connections) connection->End();
            closed.set_value();
        });
        closed.get_future().wait();
        // Work that waits is dropped; the work in progress ends (a verification, a command on the tables).
        r.Logins.Stop();
        r.Commands.Stop();
        r.KeepRunning.reset();
        r.Io.stop();
        r.IoThread.join();
        // The sessions whose end was still to come end here.
        for (const auto& connection : r.Connections) {
            if (connection->Tag == 0) continue;
            try {
                FEvents.TessaryPop3ServerDisconnect(*connection);
            } catch (...) {
                // As for any end: the messages stay stored.
            }
            connection->Tag = 0;
        }
        FRunning.reset();
    }

    TPop3ServerEvents& FEvents;
    TServerLimits FLimits;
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

    // Runs on the I/O thread (the first call on the starting one, before that thread exists).
    static void Accept(TRunning& r, TListener& listener) {
        listener.Acceptor.async_accept([&r, &listener](const asio::error_code& error, tcp::socket socket) {
            if (r.Stopping || error == asio::error::operation_aborted) return;
            if (error) {
                // No file descriptor to be had, say: the clients already served go on, and accepting is tried
                // again shortly.
                listener.RetryTimer.expires_after(kAcceptRetryDelay);
                listener.RetryTimer.async_wait([&r, &listener](const asio::error_code& waitError) {
                    if (!waitError && !r.Stopping) Accept(r, listener);
                });
                return;
            }
            try {
                Admit(r, std::move(socket));
            } catch (...) {
                // No memory for one more client: it is turned away (its socket closes), the others are served on.
            }
            Accept(r, listener);
        });
    }

    static void Admit(TRunning& r, tcp::socket socket) {
        asio::error_code error;
        asio::ip::address peer = socket.remote_endpoint(error).address();
        if (error) return;  // gone already
        if (r.Open >= r.Limits.MaxConnections) {
            TurnAway(socket, kTooManyConnections);
            return;
        }
        auto fromPeer = r.OpenByAddress.find(peer);
        if (fromPeer != r.OpenByAddress.end() && fromPeer->second >= r.Limits.MaxConnectionsPerAddress) {
            TurnAway(socket, kTooManyFromAddress);
            return;
        }
        auto connection = std::make_shared<TServerConnection>(r, std::move(socket), peer);
        r.Connections.insert(connection);
        ++r.Open;
        ++r.OpenByAddress[peer];
        connection->Start();
    }
};

TPop3Server::TPop3Server(TPop3ServerEvents& events) : FImpl(std::make_unique<TImpl>(events)) {}

TPop3Server::~TPop3Server() { Stop(); }

void TPop3Server::SetLimits(const TServerLimits& limits) {
    if (FImpl->FRunning) throw std::logic_error("the POP3 server is running");
    FImpl->FLimits = limits;
}

void TPop3Server::Start(const TListenSettings& settings) { FImpl->Start(settings); }

void TPop3Server::Stop() { FImpl->Stop(); }

bool TPop3Server::Active() const { return FImpl->FRunning != nullptr; }

uint16_t TPop3Server::Port() const { return FImpl->FRunning ? FImpl->FRunning->Port : 0; }

}  // namespace proxy
