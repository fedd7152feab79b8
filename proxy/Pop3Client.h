#pragma once
// The POP3 client of a fetch thread: one connection to an account's server, commands in order, every wait
// (name lookup, connect, TLS handshake, each read and write) bounded by the account's time-out.
//
// Secure connections: on port 995 TLS starts at once (POP3S); on any other port the client asks CAPA after
// the greeting and upgrades with STLS when the server offers it, before the password is sent. The server's
// certificate is verified against the system's trusted certificates (the OpenSSL defaults, so SSL_CERT_FILE
// works) with its host name checked; TLS 1.2 at least. A failed handshake or certificate is an error like
// any other: nothing falls back to a plain connection.

// A standard header comes before Asio's: Asio chooses its allocator (aligned_alloc or operator new) from the
// standard library's configuration, and a file that met Asio first would free with the other one.
#include <cstddef>
// Then Asio and the rest.
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace proxy {

// The port of POP3 over TLS from the first byte.
inline constexpr uint16_t kPop3sPort = 995;

// Any failure of the conversation: no connection, a refused login, a time-out, a broken connection, an
// answer that is not "+OK" where one is required. The text never holds more than a cleaned, cut piece of
// what the server said.
class TPop3Error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Not thread-safe: the fetch thread that made it is its only user.
class TPop3Client {
public:
    explicit TPop3Client(std::chrono::milliseconds timeout);
    ~TPop3Client();
    TPop3Client(const TPop3Client&) = delete;
    TPop3Client& operator=(const TPop3Client&) = delete;

    // Connects, reads the greeting, secures the connection where the port or the server says so and logs in
    // with USER and PASS. Throws TPop3Error.
    void Connect(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
    bool Connected() const { return FState != TState::Disconnected; }
    // The bound of every later wait.
    void SetTimeout(std::chrono::milliseconds timeout) { FTimeout = timeout; }
    // True while the connection runs over TLS.
    bool Secure() const { return FTls != nullptr; }

    // The message count of STAT (0 when its answer holds no number).
    int Stat();
    // The header of message `number`: TOP number 0, its lines without their line ends, dot-stuffing removed.
    std::vector<std::string> Top(int number);
    // The size that LIST number reports; -1 when the answer holds no size.
    int64_t ListSize(int number);
    // The whole message (RETR), its lines without their line ends, dot-stuffing removed. Nothing when the
    // server refuses it with "-ERR"; the connection then goes on.
    std::optional<std::vector<std::string>> Retrieve(int number);
    void Delete(int number);
    // Logs out with QUIT (the server then removes what was deleted) and closes the connection.
    void Quit();
    // Closes the connection without QUIT: the server keeps every message.
    void Disconnect();

private:
    enum class TState { Disconnected, Authorization, Transaction };

    // Sends `line` and reads the status line; throws unless it is "+OK". Returns the text after "+OK ".
    std::string Command(const std::string& line);
    // Like Command, but a "-ERR" answer gives nothing instead of throwing.
    std::optional<std::string> TryCommand(const std::string& line);
    std::vector<std::string> ReadMultiline();
    // Upgrades the connection to TLS for `host`; throws when the handshake or the certificate fails.
    void StartTls(const std::string& host);
    // True when the server lists STLS in its CAPA answer.
    bool OffersStls();
    std::string ReadLine();
    void Write(const std::string& data);
    // Closes the connection and throws TPop3Error: every failure ends the conversation.
    [[noreturn]] void Fail(const std::string& reason);
    // Runs the io_context until `done` or the time-out; on the time-out the connection is closed and
    // TPop3Error thrown.
    void RunUntil(const bool& done, const char* what);

    std::chrono::milliseconds FTimeout;
    asio::io_context FIo;
    asio::ip::tcp::socket FSocket;
    asio::ssl::context FTlsContext;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> FTls;  // set while the connection is secure
    std::string FBuffer;  // received; what lies before FBufferStart was read already
    std::size_t FBufferStart = 0;
    TState FState = TState::Disconnected;
};

}  // namespace proxy
