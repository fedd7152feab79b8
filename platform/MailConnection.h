#pragma once
// One connection of a mail client (POP3, IMAP) to its server: the name lookup and connect, TLS from the first
// byte or later (STLS, STARTTLS) with the server's certificate verified, reading lines and raw octets, and
// writing, every wait bounded by a time-out. The protocols' clients sit on top of it, so they verify
// certificates the same way and read with the same limits.
//
// Certificates: verified against the system's trusted certificates (the OpenSSL defaults, so SSL_CERT_FILE
// works) with the host name (or address) checked; TLS 1.2 at least. A failed handshake or certificate is an
// error like any other: nothing falls back to a plain connection.

// A standard header comes before Asio's: Asio chooses its allocator (aligned_alloc or operator new) from the
// standard library's configuration, and a file that met Asio first would free with the other one.
#include <cstddef>
// Then Asio and the rest.
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Any failure of a mail conversation: no connection, a time-out, a broken connection, an answer that breaks
// the protocol. The text never holds more than a cleaned, cut piece of what the server said. The protocols'
// own error types are this one or derive from it.
class TMailError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A status line, or a line of a listing or of a response, longer than this is no POP3 or IMAP any more (RFC 1939
// allows POP3 512 octets; IMAP servers keep their lines to a few kilobytes and send longer data as literals).
inline constexpr std::size_t kMaxMailLineBytes = 64 * 1024;

// A server's words, cut and cleaned of control characters, for an error message.
std::string PeerText(std::string_view text);

// The SASL client response that carries an OAuth 2.0 access token, before base64: for "XOAUTH2" the older form
// (user and token), else RFC 7628's OAUTHBEARER (GS2 header, host, port, token). Pure.
std::string BearerTokenResponse(std::string_view mechanism, const std::string& user, const std::string& host,
                                uint16_t port, const std::string& accessToken);
// What a client answers to a challenge that carries the refusal of its token, to end the exchange (RFC 7628
// section 3.2.3: a lone %x01 for OAUTHBEARER; XOAUTH2 takes an empty response), before base64.
std::string BearerTokenAbort(std::string_view mechanism);

// Not thread-safe: the thread that made it is its only user, except Abort.
class TMailConnection {
public:
    explicit TMailConnection(std::chrono::milliseconds timeout);
    ~TMailConnection();
    TMailConnection(const TMailConnection&) = delete;
    TMailConnection& operator=(const TMailConnection&) = delete;

    // Looks `host` up and connects to it (plain TCP; StartTls secures it). Throws TMailError.
    void Open(const std::string& host, uint16_t port);
    // Upgrades the connection to TLS for `host`, dropping whatever was received before; throws when the
    // handshake or the certificate fails.
    void StartTls(const std::string& host);
    bool IsOpen() const { return FOpen; }
    // True while the connection runs over TLS.
    bool Secure() const { return FTls != nullptr; }
    // The bound of every later wait.
    void SetTimeout(std::chrono::milliseconds timeout) { FTimeout = timeout; }

    // The next line without its line end (CR LF or a lone LF). A line longer than kMaxMailLineBytes is an error.
    std::string ReadLine();
    // What was received and not taken yet; Take(n) takes its first n octets.
    std::string_view Received() const;
    void Take(std::size_t count);
    // Waits for more octets and appends them to what Received gives.
    void ReadMore();
    // Like ReadMore, but a wait that passes `within` gives false and leaves the connection as it was (for a
    // connection that waits on the server's news, as IMAP's IDLE).
    bool ReadMoreWithin(std::chrono::milliseconds within);
    void Write(std::string_view data);

    // Closes the connection (without any word to the server).
    void Close();
    // From any thread: cuts the connection now and fails every later step (including the one in progress)
    // with TMailError. For stopping a run that waits on a slow or silent server, or on IDLE.
    void Abort();
    // Closes the connection and throws TMailError: every failure ends the conversation.
    [[noreturn]] void Fail(const std::string& reason);

private:
    // Runs the io_context until `done` or `within` passes; false on the time-out, with the pending operations
    // cancelled and their handlers run.
    bool RunFor(const bool& done, std::chrono::milliseconds within);
    // RunFor with the time-out; on the time-out the connection is closed and TMailError thrown.
    void RunUntil(const bool& done, const char* what);

    std::chrono::milliseconds FTimeout;
    asio::io_context FIo;
    asio::ip::tcp::socket FSocket;
    asio::ssl::context FTlsContext;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> FTls;  // set while the connection is secure
    std::string FBuffer;  // received; what lies before FBufferStart was taken already
    std::size_t FBufferStart = 0;
    bool FOpen = false;
    std::atomic<bool> FAborted{false};
};

}  // namespace platform
