#include "proxy/Pop3Client.h"

#include <algorithm>

#include "platform/Text.h"

namespace proxy {

namespace {

// A single line longer than this is no POP3 any more.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// A multi-line answer (one message) larger than this is refused rather than held in memory.
constexpr std::size_t kMaxAnswerBytes = 512 * 1024 * 1024;
// How much of a server's text an error message carries.
constexpr std::size_t kMaxPeerTextInError = 120;
constexpr std::size_t kReadChunk = 64 * 1024;

// The server's words, cut and cleaned of control characters, for an error message.
std::string PeerText(std::string_view text) {
    std::string clean;
    for (char c : text.substr(0, kMaxPeerTextInError))
        clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return clean;
}

bool IsOk(std::string_view line) { return line.substr(0, 3) == "+OK"; }
bool IsErr(std::string_view line) { return line.substr(0, 4) == "-ERR"; }

// The text after the status indicator ("+OK 2 320" gives "2 320").
std::string AfterStatus(std::string_view line) {
    std::size_t blank = line.find(' ');
    return blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
}

}  // namespace

TPop3Client::TPop3Client(std::chrono::milliseconds timeout)
    : FTimeout(timeout), FSocket(FIo), FTlsContext(asio::ssl::context::tls_client) {
    FTlsContext.set_default_verify_paths();
    FTlsContext.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(FTlsContext.native_handle(), TLS1_2_VERSION);
}

TPop3Client::~TPop3Client() { Disconnect(); }

void TPop3Client::Fail(const std::string& reason) {
    Disconnect();
    throw TPop3Error(reason);
}

void TPop3Client::RunUntil(const bool& done, const char* what) {
    FIo.restart();
    FIo.run_for(FTimeout);
    if (done) return;
    // Cancel what is pending and let its handler run before the variables it writes go away.
    std::error_code ignored;
    FSocket.close(ignored);
    FIo.restart();
    FIo.run();
    Fail(std::string("timed out while ") + what);
}

void TPop3Client::Connect(const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password) {
    Disconnect();
    asio::ip::tcp::resolver resolver(FIo);
    std::error_code error;
    bool done = false;
    asio::ip::tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port), [&](std::error_code e, auto results) {
        error = e;
        endpoints = std::move(results);
        done = true;
    });
    RunUntil(done, "looking up the server");
    if (error) Fail("cannot find the server " + PeerText(host) + ": " + error.message());

    done = false;
    asio::async_connect(FSocket, endpoints, [&](std::error_code e, const auto&) {
        error = e;
        done = true;
    });
    RunUntil(done, "connecting");
    if (error) Fail("cannot connect to " + PeerText(host) + ": " + error.message());
    FState = TState::Authorization;

    if (port == kPop3sPort) StartTls(host);
    std::string greeting = ReadLine();
    if (!IsOk(greeting)) Fail("the server refused the connection: " + PeerText(greeting));
    if (!Secure() && OffersStls()) {
        Command("STLS");
        StartTls(host);
    }
    Command("USER " + user);
    Command("PASS " + password);
    FState = TState::Transaction;
}

bool TPop3Client::OffersStls() {
    if (!TryCommand("CAPA")) return false;
    bool offered = false;
    for (const std::string& line : ReadMultiline())
        offered = offered || platform::EqualsNoCase(line.substr(0, line.find(' ')), "STLS");
    return offered;
}

void TPop3Client::StartTls(const std::string& host) {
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

int TPop3Client::Stat() {
    std::string text = Command("STAT");
    auto count = platform::ParseInt32(text.substr(0, text.find(' ')));
    if (!text.empty() && (!count || *count < 0)) Fail("unreadable STAT answer: " + PeerText(text));
    return count.value_or(0);
}

std::vector<std::string> TPop3Client::Top(int number) {
    Command("TOP " + std::to_string(number) + " 0");
    return ReadMultiline();
}

int64_t TPop3Client::ListSize(int number) {
    std::string text = Command("LIST " + std::to_string(number));
    std::size_t blank = text.find(' ');
    if (blank == std::string::npos) return -1;
    std::string size = text.substr(blank + 1);
    size = size.substr(0, size.find(' '));
    if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    try {
        return std::stoll(size);
    } catch (const std::exception&) {
        return -1;
    }
}

std::optional<std::vector<std::string>> TPop3Client::Retrieve(int number) {
    if (!TryCommand("RETR " + std::to_string(number))) return std::nullopt;
    return ReadMultiline();
}

void TPop3Client::Delete(int number) { Command("DELE " + std::to_string(number)); }

void TPop3Client::Quit() {
    if (FState == TState::Disconnected) return;
    Command("QUIT");
    Disconnect();
}

void TPop3Client::Disconnect() {
    std::error_code ignored;
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    FTls.reset();
    FSocket.close(ignored);
    FBuffer.clear();
    FBufferStart = 0;
    FState = TState::Disconnected;
}

std::optional<std::string> TPop3Client::TryCommand(const std::string& line) {
    if (FState == TState::Disconnected) Fail("not connected");
    Write(line + "\r\n");
    std::string answer = ReadLine();
    if (IsOk(answer)) return AfterStatus(answer);
    if (IsErr(answer)) return std::nullopt;
    Fail("unexpected answer: " + PeerText(answer));
}

std::string TPop3Client::Command(const std::string& line) {
    auto answer = TryCommand(line);
    if (!answer) {
        // Never repeat the password in an error message.
        std::string word = line.substr(0, line.find(' '));
        Fail("the server refused " + word);
    }
    return *answer;
}

std::vector<std::string> TPop3Client::ReadMultiline() {
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (;;) {
        std::string line = ReadLine();
        if (line == ".") return lines;
        // A line that begins with a dot was sent with one more.
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        total += line.size() + 2;
        if (total > kMaxAnswerBytes) Fail("the message is too large");
        lines.push_back(std::move(line));
    }
}

std::string TPop3Client::ReadLine() {
    std::size_t searched = FBufferStart;
    for (;;) {
        std::size_t end = FBuffer.find('\n', searched);
        if (end != std::string::npos) {
            std::size_t length =
                (end > FBufferStart && FBuffer[end - 1] == '\r') ? end - 1 - FBufferStart : end - FBufferStart;
            std::string line = FBuffer.substr(FBufferStart, length);
            FBufferStart = end + 1;
            return line;
        }
        if (FBuffer.size() - FBufferStart > kMaxLineBytes) Fail("a line of the server's answer is too long");
        // Drop what was read before appending, so the buffer holds at most one line and one chunk.
        FBuffer.erase(0, FBufferStart);
        FBufferStart = 0;
        searched = FBuffer.size();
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
        RunUntil(done, "waiting for the server");
        if (error) Fail("the connection broke: " + error.message());
        FBuffer.append(chunk, received);
    }
}

void TPop3Client::Write(const std::string& data) {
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

}  // namespace proxy
