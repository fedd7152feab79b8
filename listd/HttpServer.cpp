#include "listd/HttpServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
        if (request.method() != http::verb::get) {
            FKeepAlive = request.keep_alive();
            return Send({405, false, kMethodNotAllowed, {}}, true);
        }
        FKeepAlive = request.keep_alive();
        TListRequest listRequest{request.target(), request[http::field::cookie], request["X-Forwarded-For"], FPeer};
        auto done = [self = shared_from_this()](TListReply reply) {
            asio::post(self->FStream.get_executor(),
                       [self, reply = std::move(reply)]() mutable { self->Send(std::move(reply)); });
        };
        std::optional<TListReply> reply = FService.Handle(listRequest, done);
        if (reply) Send(std::move(*reply));
    }

    void Send(TListReply reply, bool allowHeader = false) {
        FReply = std::move(reply);
        FResponse = {};
        FResponse.version(11);
        FResponse.result(FReply.Status);
        FResponse.set(http::field::server, kServerName);
        FResponse.set(http::field::content_type, FReply.Html ? "text/html" : "text/plain; charset=utf-8");
        FResponse.set(http::field::cache_control, "no-store");
        if (!FReply.SetCookie.empty()) FResponse.set(http::field::set_cookie, FReply.SetCookie);
        if (allowHeader) FResponse.set(http::field::allow, "GET");
        FResponse.body() = http::span_body<const char>::value_type(FReply.Body.data(), FReply.Body.size());
        FResponse.keep_alive(FKeepAlive);
        FResponse.prepare_payload();
        FStream.expires_after(FReadTimeout);
        http::async_write(FStream, FResponse, [self = shared_from_this()](beast::error_code error, std::size_t) {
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
    TListReply FReply;
    http::response<http::span_body<const char>> FResponse;
    bool FKeepAlive = true;
    bool FLingering = false;
    std::vector<char> FDrain;
};

}  // namespace

THttpServer::THttpServer(TListService& service, const TServerOptions& options)
    : FService(service), FOptions(options), FAcceptor(FContext) {
    FAcceptor.open(options.Listen.protocol());
    FAcceptor.set_option(asio::socket_base::reuse_address(true));
    FAcceptor.bind(options.Listen);
    FAcceptor.listen(asio::socket_base::max_listen_connections);
    FLocal = FAcceptor.local_endpoint();
    FMaxConnections = options.MaxConnections != 0 ? options.MaxConnections : ConnectionsAllowed();
    if (FOptions.Threads == 0) FOptions.Threads = std::max(1u, std::thread::hardware_concurrency());
    Accept();
}

void THttpServer::Accept() {
    FAcceptor.async_accept(asio::make_strand(FContext), [this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !FAcceptor.is_open()) return;
        if (error) {
            // Out of files, most likely: one line when it begins, then a pause so the loop does not spin.
            if (!FAcceptFailing) LogLine(kProgram, "error: cannot accept a connection: " + error.message());
            FAcceptFailing = true;
            auto timer = std::make_shared<asio::steady_timer>(FContext, kAcceptRetryDelay);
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
    for (unsigned i = 1; i < FOptions.Threads; ++i) threads.emplace_back([this] { FContext.run(); });
    FContext.run();
    for (std::thread& thread : threads) thread.join();
}

void THttpServer::Stop() {
    asio::post(FContext, [this] {
        boost::system::error_code ignored;
        FAcceptor.close(ignored);
        FContext.stop();
    });
}

}  // namespace listd
