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

class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    TConnection(tcp::socket socket, TListService& service, std::chrono::seconds readTimeout,
                std::atomic<std::size_t>& count)
        : FStream(std::move(socket)), FService(service), FReadTimeout(readTimeout), FCount(count) {
        boost::system::error_code error;
        FPeer = FStream.socket().remote_endpoint(error).address();
    }
    ~TConnection() { --FCount; }

    void Start() { ReadRequest(); }

private:
    void ReadRequest() {
        FParser.emplace();
        FParser->header_limit(static_cast<std::uint32_t>(THttpServer::kMaxHeaderBytes));
        FParser->body_limit(0);
        FStream.expires_after(FReadTimeout);
        http::async_read(FStream, FBuffer, *FParser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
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
        // Any other fault of the request itself; a stream that ends before a whole request is no request.
        bool parseFault = error.category() == http::make_error_code(http::error::bad_target).category();
        if (parseFault && error != http::error::end_of_stream && error != http::error::partial_message)
            return Refuse(http::status::bad_request, kBadRequest);
        // The client went away, or took too long: nothing is answered.
        if (error) return Close();

        const http::request<http::empty_body>& request = FParser->get();
        FKeepAlive = request.keep_alive();
        FHttp10 = request.version() == 10;
        if (request.method() != http::verb::get) return Send({405, false, kMethodNotAllowed, {}}, true);
        TListRequest listRequest{request.target(), request[http::field::cookie], JoinForwardedFor(request), FPeer};
        auto done = [self = shared_from_this()](TListReply reply) {
            asio::post(self->FStream.get_executor(), [self, reply = std::move(reply)] { self->Send(reply); });
        };
        std::optional<TListReply> reply = FService.Handle(listRequest, done);
        if (reply) Send(*reply);
    }

    // Every X-Forwarded-For line of `request`, in order, as one list: a balancer that adds a line of its own
    // instead of appending to the client's leaves the client's line first, and the address it saw in the last.
    std::string_view JoinForwardedFor(const http::request<http::empty_body>& request) {
        FForwardedFor.clear();
        for (auto [line, end] = request.equal_range(kForwardedFor); line != end; ++line) {
            if (line->value().empty()) continue;
            if (!FForwardedFor.empty()) FForwardedFor += ", ";
            FForwardedFor += line->value();
        }
        return FForwardedFor;
    }

    // The answers are small and of one shape: the response is written out here, into a buffer that the
    // connection keeps, without a field container to fill for every answer.
    void Send(const TListReply& reply, bool allowHeader = false) {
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
        FStream.expires_after(FReadTimeout);
        asio::async_write(FStream, asio::buffer(FOut),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->Close();
                              if (self->FLingering) return self->Linger();
                              if (!self->FKeepAlive) return self->Close();
                              self->ReadRequest();
                          });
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
        FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        FStream.expires_after(THttpServer::kLingerTime);
        FDrain.resize(kDrainBytes);
        Drain();
    }

    void Drain() {
        FStream.async_read_some(asio::buffer(FDrain),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (error) return self->Close();
                                    self->Drain();
                                });
    }

    void Close() {
        boost::system::error_code ignored;
        FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        FStream.close();
    }

    beast::tcp_stream FStream;
    TListService& FService;
    const std::chrono::seconds FReadTimeout;
    std::atomic<std::size_t>& FCount;
    asio::ip::address FPeer;
    beast::flat_buffer FBuffer{2 * THttpServer::kMaxHeaderBytes};
    std::optional<http::request_parser<http::empty_body>> FParser;
    std::string FOut;
    std::string FForwardedFor;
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
    FAcceptor.async_accept(next, [this](beast::error_code error, tcp::socket socket) {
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
