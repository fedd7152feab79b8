#include "listd/HttpServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "listd/Log.h"

namespace listd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kProgram = "varnok-listd";
constexpr const char* kServerName = "varnok-listd";
// A refused request's answers.
constexpr std::string_view kBadRequest = "The request does not read as HTTP/1.1.\n";
constexpr std::string_view kMethodNotAllowed = "Only GET is served here.\n";
constexpr std::string_view kUriTooLong = "The request line is too long.\n";
constexpr std::string_view kHeaderTooLarge = "The request header is too large.\n";
constexpr std::string_view kBodyRefused = "A request here has no body.\n";
// The header in which a trusted balancer names the client (Beast has no constant of its own for it).
constexpr std::string_view kForwardedFor = "X-Forwarded-For";
// After a failed accept (no file left, for instance), the pause before the next try.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The bytes read at a time while a refused request's connection lingers.
constexpr std::size_t kDrainBytes = 64 * 1024;
// The most that one read of a request asks for (less when the buffer has less room).
constexpr std::size_t kReadBytes = 64 * 1024;

// The open-file limit raised as far as the system lets this process, and what it leaves for connections.
std::size_t ConnectionsAllowed() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024 - THttpServer::kReservedFiles;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    std::size_t files = limit.rlim_cur == RLIM_INFINITY ? 1'000'000 : static_cast<std::size_t>(limit.rlim_cur);
    return files > 2 * THttpServer::kReservedFiles ? files - THttpServer::kReservedFiles : files / 2;
}

// What the service reads of a request. Kept by the connection from one request to the next, so that its
// strings keep their room.
struct TRequestParts {
    http::verb Method = http::verb::unknown;
    int Version = 11;
    std::string Target;
    std::string Cookies;  // the first Cookie line, empty without one
    // Every X-Forwarded-For line, in order, as one list: a balancer that adds a line of its own instead of
    // appending to the client's leaves the client's line first, and the address it saw in the last.
    std::string ForwardedFor;
    std::string Connection;  // the first Connection line
    bool HasCookies = false;
    bool HasConnection = false;

    void Clear() {
        Method = http::verb::unknown;
        Version = 11;
        Target.clear();
        Cookies.clear();
        ForwardedFor.clear();
        Connection.clear();
        HasCookies = HasConnection = false;
    }

    // Whether the connection stays open after the answer, as the version and the first Connection line say.
    bool KeepAlive() const {
        if (Version < 11) return HasConnection && http::token_list(Connection).exists("keep-alive");
        return !HasConnection || !http::token_list(Connection).exists("close");
    }
};

// Beast's parser, keeping only the parts that the service reads as they pass: no field container is filled
// for a request. The parts are copied out of the read buffer, which the next read reuses.
class TRequestParser : public http::basic_parser<true> {
public:
    explicit TRequestParser(TRequestParts& parts) : FParts(parts) {
        FParts.Clear();
        header_limit(static_cast<std::uint32_t>(THttpServer::kMaxHeaderBytes));
        body_limit(0);
    }

private:
    void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version,
                         beast::error_code&) override {
        FParts.Method = method;
        FParts.Target.assign(target);
        FParts.Version = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override {
        if (name == http::field::cookie) {
            if (!FParts.HasCookies) FParts.Cookies.assign(value);
            FParts.HasCookies = true;
        } else if (name == http::field::connection) {
            if (!FParts.HasConnection) FParts.Connection.assign(value);
            FParts.HasConnection = true;
        } else if (!value.empty() && beast::iequals(nameText, kForwardedFor)) {
            if (!FParts.ForwardedFor.empty()) FParts.ForwardedFor += ", ";
            FParts.ForwardedFor += value;
        }
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    // A request here has no body (the body limit refuses a declared one before any of it comes).
    std::size_t on_body_impl(beast::string_view, beast::error_code& error) override {
        error = http::error::unexpected_body;
        return 0;
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code& error) override {
        error = http::error::unexpected_body;
        return 0;
    }
    void on_finish_impl(beast::error_code&) override {}

    TRequestParts& FParts;
};

// One client's connection, served on one thread's event loop. Its time limits are kept as a deadline that
// each step moves, and one timer per connection looks at it when it expires: no timer is set for every read
// and write.
class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    using TSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

    TConnection(TSocket socket, TListService& service, std::chrono::seconds readTimeout,
                std::atomic<std::size_t>& count)
        : FSocket(std::move(socket)),
          FTimer(FSocket.get_executor()),
          FService(service),
          FReadTimeout(readTimeout),
          FCount(count) {
        boost::system::error_code ignored;
        FPeer = FSocket.remote_endpoint(ignored).address();
        // An answer goes out at once, in one write; the socket never blocks the loop.
        FSocket.set_option(tcp::no_delay(true), ignored);
        FSocket.non_blocking(true, ignored);
    }
    ~TConnection() { --FCount; }

    void Start() {
        // The service calls this with the answer to a report, on its store thread. An open connection is held
        // by its timer (WaitForDeadline), so it is still there unless the server has stopped meanwhile.
        FDone = [weak = weak_from_this()](TListReply reply) {
            if (std::shared_ptr<TConnection> self = weak.lock())
                asio::post(self->FSocket.get_executor(), [self, reply = std::move(reply)] { self->Send(reply); });
        };
        ReadRequest();
        WaitForDeadline();
    }

private:
    using TClock = std::chrono::steady_clock;

    void WaitForDeadline() {
        // While the service works on a report there is no deadline; the timer looks again later.
        FTimer.expires_at(FDeadline == TClock::time_point::max() ? TClock::now() + FReadTimeout : FDeadline);
        FTimer.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || !self->FSocket.is_open()) return;
            if (TClock::now() < self->FDeadline) return self->WaitForDeadline();
            // The client took too long: nothing is answered.
            self->Close();
        });
    }

    void ReadRequest() {
        FParser.emplace(FRequest);
        FDeadline = TClock::now() + FReadTimeout;
        Parse();
    }

    // Parses what has been read, and reads on until the request is whole, as Beast's http::async_read does.
    void Parse() {
        while (!FParser->is_done()) {
            if (FBuffer.size() == 0) return ReadMore();
            beast::error_code error;
            FBuffer.consume(FParser->put(FBuffer.data(), error));
            if (error == http::error::need_more) return ReadMore();
            if (error) return OnRead(error);
        }
        OnRead({});
    }

    void ReadMore() {
        std::size_t room = beast::read_size(FBuffer, kReadBytes);
        if (room == 0) return OnRead(http::error::buffer_overflow);
        FSocket.async_read_some(FBuffer.prepare(room),
                                [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                                    self->FBuffer.commit(bytes);
                                    if (error == asio::error::eof) {
                                        // A stream that ends before a whole request is no request.
                                        if (!self->FParser->got_some()) return self->OnRead(http::error::end_of_stream);
                                        error = {};
                                        self->FParser->put_eof(error);
                                        return self->OnRead(error);
                                    }
                                    if (error) return self->OnRead(error);
                                    self->Parse();
                                });
    }

    void OnRead(beast::error_code error) {
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            // A request line that has not ended yet is what overflowed.
            std::string_view read(static_cast<const char*>(FBuffer.data().data()), FBuffer.size());
            bool lineEnded = read.find("\r\n") != std::string_view::npos;
            return Refuse(lineEnded ? http::status::request_header_fields_too_large : http::status::uri_too_long,
                          lineEnded ? kHeaderTooLarge : kUriTooLong);
        }
        if (error == http::error::unexpected_body || error == http::error::body_limit)
            return Refuse(http::status::payload_too_large, kBodyRefused);
        // Any other fault of the request itself.
        bool parseFault = error.category() == http::make_error_code(http::error::bad_target).category();
        if (parseFault && error != http::error::end_of_stream && error != http::error::partial_message)
            return Refuse(http::status::bad_request, kBadRequest);
        // The client went away, or was cut off: nothing is answered.
        if (error) return Close();

        FKeepAlive = FRequest.KeepAlive();
        FHttp10 = FRequest.Version == 10;
        if (FRequest.Method != http::verb::get) return Send({405, false, kMethodNotAllowed, {}}, true);
        TListRequest listRequest{FRequest.Target, FRequest.Cookies, FRequest.ForwardedFor, FPeer};
        std::optional<TListReply> reply = FService.Handle(listRequest, FDone);
        if (reply) return Send(*reply);
        FDeadline = TClock::time_point::max();
    }

    // The answers are small and of one shape: the response is written out here, into a buffer that the
    // connection keeps, without a field container to fill for every answer. A client mostly gets the same
    // answer as the time before, and then it is sent again as it is.
    void Send(const TListReply& reply, bool allowHeader = false) {
        TAnswerShape shape{reply.Status, reply.Html, reply.Body, FKeepAlive, FHttp10};
        if (reply.SetCookie.empty() && !allowHeader && shape == FOutShape) return Write();
        // An answer with a header of its own is not sent again.
        FOutShape = reply.SetCookie.empty() && !allowHeader ? shape : TAnswerShape{};
        FOut.clear();
        FOut += "HTTP/1.1 ";
        FOut += std::to_string(reply.Status);
        FOut += ' ';
        FOut += std::string_view(http::obsolete_reason(static_cast<http::status>(reply.Status)));
        FOut += "\r\nServer: ";
        FOut += kServerName;
        FOut += reply.Html ? "\r\nContent-Type: text/html" : "\r\nContent-Type: text/plain; charset=utf-8";
        FOut += "\r\nCache-Control: no-store\r\n";
        if (!reply.SetCookie.empty()) {
            FOut += "Set-Cookie: ";
            FOut += reply.SetCookie;
            FOut += "\r\n";
        }
        if (allowHeader) FOut += "Allow: GET\r\n";
        if (!FKeepAlive)
            FOut += "Connection: close\r\n";
        else if (FHttp10)
            FOut += "Connection: keep-alive\r\n";
        FOut += "Content-Length: ";
        FOut += std::to_string(reply.Body.size());
        FOut += "\r\n\r\n";
        FOut += reply.Body;
        Write();
    }

    void Write() {
        // The answer nearly always fits the socket's buffer at once; only the rest, if any, waits for room.
        boost::system::error_code error;
        std::size_t sent = FSocket.write_some(asio::buffer(FOut), error);
        if (error && error != asio::error::would_block) return Close();
        if (sent == FOut.size()) return OnSent();
        FDeadline = TClock::now() + FReadTimeout;
        asio::async_write(FSocket, asio::buffer(FOut) + sent,
                          [self = shared_from_this()](beast::error_code writeError, std::size_t) {
                              if (writeError) return self->Close();
                              self->OnSent();
                          });
    }

    void OnSent() {
        if (FLingering) return Linger();
        if (!FKeepAlive) return Close();
        // A request that came with the last one waits for the loop's next turn, so that a client that sends
        // many at once does not make the calls nest.
        if (FBuffer.size() != 0)
            return asio::post(FSocket.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
        ReadRequest();
    }

    // Answers a request that breaks a rule, then ends the connection.
    void Refuse(http::status status, std::string_view text) {
        FKeepAlive = false;
        FLingering = true;
        Send({static_cast<unsigned>(status), false, text, {}});
    }

    // Ends the sending side and throws away what the client still sends, for a while.
    void Linger() {
        boost::system::error_code ignored;
        FSocket.shutdown(tcp::socket::shutdown_send, ignored);
        FDeadline = TClock::now() + THttpServer::kLingerTime;
        WaitForDeadline();  // sooner than the one it replaces
        FDrain.resize(kDrainBytes);
        Drain();
    }

    void Drain() {
        FSocket.async_read_some(asio::buffer(FDrain),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (error) return self->Close();
                                    self->Drain();
                                });
    }

    void Close() {
        boost::system::error_code ignored;
        FSocket.shutdown(tcp::socket::shutdown_both, ignored);
        FSocket.close(ignored);
        FTimer.cancel();
    }

    TSocket FSocket;
    asio::basic_waitable_timer<TClock, asio::wait_traits<TClock>, asio::io_context::executor_type> FTimer;
    TListService& FService;
    const std::chrono::seconds FReadTimeout;
    std::atomic<std::size_t>& FCount;
    asio::ip::address FPeer;
    // When the connection is cut off unless the request under way has come, or the answer has gone, by then.
    TClock::time_point FDeadline = TClock::time_point::max();
    beast::flat_buffer FBuffer{2 * THttpServer::kMaxHeaderBytes};
    TRequestParts FRequest;
    std::optional<TRequestParser> FParser;
    // What FOut answers, so that the same answer is not written out again.
    struct TAnswerShape {
        unsigned Status = 0;
        bool Html = false;
        std::string_view Body;
        bool KeepAlive = false;
        bool Http10 = false;
        bool operator==(const TAnswerShape&) const = default;
    };
    std::string FOut;
    TAnswerShape FOutShape;
    TListService::TDone FDone;
    bool FHttp10 = false;
    bool FKeepAlive = true;
    bool FLingering = false;
    std::vector<char> FDrain;
};

}  // namespace

// The event loops serve one thread each: Asio leaves out its locks for them.
constexpr int kOneThreadEach = 1;

THttpServer::THttpServer(TListService& service, const TServerOptions& options)
    : FService(service), FOptions(options), FAcceptor(MakeContexts()) {
    FAcceptor.open(options.Listen.protocol());
    FAcceptor.set_option(asio::socket_base::reuse_address(true));
    FAcceptor.bind(options.Listen);
    FAcceptor.listen(asio::socket_base::max_listen_connections);
    FLocal = FAcceptor.local_endpoint();
    FMaxConnections = options.MaxConnections != 0 ? options.MaxConnections : ConnectionsAllowed();
    Accept();
}

boost::asio::io_context& THttpServer::MakeContexts() {
    if (FOptions.Threads == 0) FOptions.Threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < FOptions.Threads; ++i) {
        FContexts.push_back(std::make_unique<asio::io_context>(kOneThreadEach));
        FGuards.emplace_back(FContexts.back()->get_executor());
    }
    return *FContexts.front();
}

void THttpServer::Accept() {
    asio::io_context& next = *FContexts[FNextContext];
    FNextContext = (FNextContext + 1) % FContexts.size();
    FAcceptor.async_accept(next, [this](beast::error_code error, TConnection::TSocket socket) {
        if (error == asio::error::operation_aborted || !FAcceptor.is_open()) return;
        if (error) {
            // Out of files, most likely: one line when it begins, then a pause so the loop does not spin.
            if (!FAcceptFailing) LogLine(kProgram, "error: cannot accept a connection: " + error.message());
            FAcceptFailing = true;
            auto timer = std::make_shared<asio::steady_timer>(*FContexts.front(), kAcceptRetryDelay);
            timer->async_wait([this, timer](beast::error_code) {
                if (FAcceptor.is_open()) Accept();
            });
            return;
        }
        FAcceptFailing = false;
        if (++FConnections > FMaxConnections) {
            --FConnections;
            boost::system::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<TConnection>(std::move(socket), FService, FOptions.ReadTimeout, FConnections)->Start();
        }
        Accept();
    });
}

void THttpServer::Run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < FContexts.size(); ++i) threads.emplace_back([this, i] { FContexts[i]->run(); });
    FContexts.front()->run();
    for (std::thread& thread : threads) thread.join();
}

void THttpServer::Stop() {
    asio::post(*FContexts.front(), [this] {
        boost::system::error_code ignored;
        FAcceptor.close(ignored);
        for (auto& context : FContexts) context->stop();
    });
}

}  // namespace listd
