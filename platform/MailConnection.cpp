#include "platform/MailConnection.h"

namespace platform {

namespace {

// How much of a server's text an error message carries.
constexpr std::size_t kMaxPeerTextInError = 120;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string PeerText(std::string_view text) {
    std::string clean;
    for (char c : text.substr(0, kMaxPeerTextInError))
        clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return clean;
}

std::string BearerTokenResponse(std::string_view mechanism, const std::string& user, const std::string& host,
                                uint16_t port, const std::string& accessToken) {
    // Key-value pairs, each ended by ^A, and one more ^A at the end.
    constexpr char kEnd = '\x01';
    const std::string bearer = "auth=Bearer " + accessToken + kEnd + kEnd;
    if (mechanism == "XOAUTH2") return "user=" + user + kEnd + bearer;
    return "n,a=" + user + "," + kEnd + "host=" + host + kEnd + "port=" + std::to_string(port) + kEnd + bearer;
}

std::string BearerTokenAbort(std::string_view mechanism) { return mechanism == "XOAUTH2" ? "" : "\x01"; }

TMailConnection::TMailConnection(std::chrono::milliseconds timeout)
    : FTimeout(timeout), FSocket(FIo), FTlsContext(asio::ssl::context::tls_client) {
    FTlsContext.set_default_verify_paths();
    FTlsContext.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(FTlsContext.native_handle(), TLS1_2_VERSION);
}

TMailConnection::~TMailConnection() { Close(); }

void TMailConnection::Fail(const std::string& reason) {
    Close();
    throw TMailError(reason);
}

void TMailConnection::Abort() {
    FAborted = true;
    // The socket belongs to the connection's thread: the close runs there, inside its next wait at the latest.
    asio::post(FIo, [this] {
        std::error_code ignored;
        FSocket.close(ignored);
    });
}

bool TMailConnection::RunFor(const bool& done, std::chrono::milliseconds within) {
    if (FAborted) Fail("the run was stopped");
    // A timer ends the wait, so a silent server costs nothing while it is waited for (io_context::run_for
    // would wake the thread every second).
    bool late = false;
    asio::steady_timer timer(FIo, within);
    timer.async_wait([&](std::error_code error) { late = !error; });
    FIo.restart();
    while (!done && !late && FIo.run_one() > 0) {
    }
    const bool finished = done;
    std::error_code ignored;
    if (!finished) FSocket.cancel(ignored);
    timer.cancel();
    // Let what was cancelled run its handler before the variables it writes go away.
    FIo.restart();
    FIo.run();
    if (FAborted) Fail("the run was stopped");
    return finished;
}

void TMailConnection::RunUntil(const bool& done, const char* what) {
    if (!RunFor(done, FTimeout)) Fail(std::string("timed out while ") + what);
}

void TMailConnection::Open(const std::string& host, uint16_t port) {
    Close();
    asio::ip::tcp::resolver resolver(FIo);
    std::error_code error;
    bool done = false;
    asio::ip::tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port), [&](std::error_code e, auto results) {
        error = e;
        endpoints = std::move(results);
        done = true;
    });
    if (!RunFor(done, FTimeout)) {
        resolver.cancel();
        FIo.restart();
        FIo.run();
        Fail("timed out while looking up the server");
    }
    if (error) Fail("cannot find the server " + PeerText(host) + ": " + error.message());

    done = false;
    asio::async_connect(FSocket, endpoints, [&](std::error_code e, const auto&) {
        error = e;
        done = true;
    });
    RunUntil(done, "connecting");
    if (error) Fail("cannot connect to " + PeerText(host) + ": " + error.message());
    FOpen = true;
}

void TMailConnection::StartTls(const std::string& host) {
    // Whatever the server sent before the handshake must not be read as if it came over TLS.
    FBuffer.clear();
    FBufferStart = 0;
    FTls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(FSocket, FTlsContext);
    SSL* ssl = FTls->native_handle();
    // The certificate must name the host we asked for: its address, or its name (which also goes out as SNI).
    asio::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    std::error_code error;
    bool done = false;
    FTls->async_handshake(asio::ssl::stream_base::client, [&](std::error_code e) {
        error = e;
        done = true;
    });
    RunUntil(done, "securing the connection");
    if (error) Fail("cannot secure the connection to " + PeerText(host) + ": " + error.message());
}

void TMailConnection::Close() {
    std::error_code ignored;
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    FTls.reset();
    FSocket.close(ignored);
    FBuffer.clear();
    FBufferStart = 0;
    FOpen = false;
}

std::string TMailConnection::ReadLine() {
    for (std::size_t scanned = FBufferStart;;) {
        std::size_t end = FBuffer.find('\n', scanned);
        if (end != std::string::npos) {
            std::size_t length =
                (end > FBufferStart && FBuffer[end - 1] == '\r') ? end - 1 - FBufferStart : end - FBufferStart;
            std::string line = FBuffer.substr(FBufferStart, length);
            FBufferStart = end + 1;
            return line;
        }
        if (FBuffer.size() - FBufferStart > kMaxMailLineBytes) Fail("a line of the server's answer is too long");
        // ReadMore moves the unread part to the front: the search goes on where it stopped.
        scanned = FBuffer.size() - FBufferStart;
        ReadMore();
    }
}

std::string_view TMailConnection::Received() const {
    return std::string_view(FBuffer).substr(FBufferStart);
}

void TMailConnection::Take(std::size_t count) { FBufferStart += std::min(count, FBuffer.size() - FBufferStart); }

void TMailConnection::ReadMore() {
    if (!ReadMoreWithin(FTimeout)) Fail("timed out while waiting for the server");
}

bool TMailConnection::ReadMoreWithin(std::chrono::milliseconds within) {
    if (!FOpen) Fail("not connected");
    // Drop what was taken before appending, so the buffer holds at most an untaken part and one chunk.
    FBuffer.erase(0, FBufferStart);
    FBufferStart = 0;
    char chunk[kReadChunk];
    std::error_code error;
    std::size_t received = 0;
    bool done = false;
    auto onRead = [&](std::error_code e, std::size_t n) {
        error = e;
        received = n;
        done = true;
    };
    if (FTls)
        FTls->async_read_some(asio::buffer(chunk), onRead);
    else
        FSocket.async_read_some(asio::buffer(chunk), onRead);
    if (!RunFor(done, within)) return false;
    if (error) Fail("the connection broke: " + error.message());
    FBuffer.append(chunk, received);
    return true;
}

void TMailConnection::Write(std::string_view data) {
    if (!FOpen) Fail("not connected");
    std::error_code error;
    bool done = false;
    auto onWritten = [&](std::error_code e, std::size_t) {
        error = e;
        done = true;
    };
    if (FTls)
        asio::async_write(*FTls, asio::buffer(data), onWritten);
    else
        asio::async_write(FSocket, asio::buffer(data), onWritten);
    RunUntil(done, "sending to the server");
    if (error) Fail("the connection broke: " + error.message());
}

}  // namespace platform
