#include "proxy/Pop3Client.h"

#include <algorithm>

#include "platform/Text.h"

namespace proxy {

namespace {

// A status line or a line of a listing longer than this is no POP3 any more (RFC 1939 allows 512 octets).
// The lines of a message (TOP, RETR) have no such bound: ReadText takes them whole.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// The most lines of a CAPA answer we read: real servers send about a dozen.
constexpr std::size_t kMaxCapabilityLines = 1000;
// The most SASL mechanisms kept: real servers name a handful. Without a bound, a thousand SASL lines of
// one-letter names would take some thirty million strings.
constexpr std::size_t kMaxSaslMechanisms = 64;
// The most messages of one maildrop that a fetch takes. The listings keep an entry for every message that
// STAT counts, so a broken or hostile server's count must not decide how much memory they take (two thousand
// million would take 16 GB); real mailboxes hold far fewer.
constexpr int kMaxMessages = 1'000'000;
// RFC 1939: a unique id is 1 to 70 characters.
constexpr std::size_t kMaxUniqueIdLength = 70;
// How much of a server's text an error message carries.
constexpr std::size_t kMaxPeerTextInError = 120;
constexpr std::size_t kReadChunk = 64 * 1024;
// The SASL mechanisms that carry an OAuth 2.0 bearer token.
constexpr const char* kOAuthBearer = "OAUTHBEARER";
constexpr const char* kXOAuth2 = "XOAUTH2";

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

// The first word of a line.
std::string_view FirstWord(std::string_view line) { return line.substr(0, line.find(' ')); }

// A size as a listing writes it; -1 when it is no number.
int64_t SizeOf(std::string_view text) {
    text = FirstWord(text);
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoll(std::string(text));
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

void TPop3Client::Abort() {
    FAborted = true;
    // The socket belongs to the client's thread: the close runs there, inside its next wait at the latest.
    asio::post(FIo, [this] {
        std::error_code ignored;
        FSocket.close(ignored);
    });
}

void TPop3Client::RunUntil(const bool& done, const char* what) {
    if (FAborted) Fail("the run was stopped");
    FIo.restart();
    FIo.run_for(FTimeout);
    if (done) {
        if (FAborted) Fail("the run was stopped");
        return;
    }
    // Cancel what is pending and let its handler run before the variables it writes go away.
    std::error_code ignored;
    FSocket.close(ignored);
    FIo.restart();
    FIo.run();
    Fail(std::string("timed out while ") + what);
}

void TPop3Client::Open(const std::string& host, uint16_t port) {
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
    AskCapabilities();
    if (!Secure() && FCapabilities.Stls) {
        Command("STLS");
        StartTls(host);
        // What the server offered before TLS may have been changed by someone in the middle.
        AskCapabilities();
    }
}

void TPop3Client::Connect(const std::string& host, uint16_t port, const std::string& user,
                          const std::string& password) {
    Open(host, port);
    if (!Secure() && FRequireStls)
        Fail(
            "the server no longer offers STLS, as it did before, so the password was not sent (someone in the "
            "middle may have removed it); if the provider really dropped TLS, save the account's server settings "
            "again in the account dialog");
    Command("USER " + user);
    Command("PASS " + password);
    FState = TState::Transaction;
}

void TPop3Client::ConnectWithToken(const std::string& host, uint16_t port, const std::string& user,
                                   const std::string& accessToken) {
    Open(host, port);
    // A bearer token is as good as a password to whoever reads it: it never crosses a plain connection.
    if (!Secure())
        Fail("the server offers no TLS (neither POP3S on port 995 nor STLS), so the access token was not sent");
    AuthenticateWithToken(host, port, user, accessToken);
    FState = TState::Transaction;
}

void NoteCapability(TPop3Capabilities& capabilities, std::string_view line) {
    std::string_view name = FirstWord(line);
    capabilities.Stls = capabilities.Stls || platform::EqualsNoCase(name, "STLS");
    capabilities.Uidl = capabilities.Uidl || platform::EqualsNoCase(name, "UIDL");
    capabilities.Pipelining = capabilities.Pipelining || platform::EqualsNoCase(name, "PIPELINING");
    if (!platform::EqualsNoCase(name, "SASL")) return;
    std::string_view rest = line.substr(name.size());
    while (!rest.empty() && capabilities.Sasl.size() < kMaxSaslMechanisms) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        std::string_view mechanism = FirstWord(rest);
        if (!mechanism.empty()) capabilities.Sasl.push_back(platform::UpperAscii(mechanism));
        rest.remove_prefix(mechanism.size());
    }
}

std::string TokenMechanismOf(const TPop3Capabilities& capabilities) {
    for (const char* mechanism : {kOAuthBearer, kXOAuth2})
        if (std::find(capabilities.Sasl.begin(), capabilities.Sasl.end(), mechanism) != capabilities.Sasl.end())
            return mechanism;
    return "";
}

TSaslReply SaslReplyOf(std::string_view line) {
    if (line == "+" || line.starts_with("+ ")) return TSaslReply::Continuation;
    return IsOk(line) ? TSaslReply::Success : TSaslReply::Failure;
}

void TPop3Client::AuthenticateWithToken(const std::string& host, uint16_t port, const std::string& user,
                                        const std::string& accessToken) {
    FTokenMechanism = TokenMechanismOf(FCapabilities);
    if (FTokenMechanism.empty()) {
        std::string offeredList;
        for (const std::string& name : FCapabilities.Sasl) offeredList += (offeredList.empty() ? "" : " ") + name;
        Fail("the server offers neither XOAUTH2 nor OAUTHBEARER (its SASL list: " +
             (offeredList.empty() ? std::string("none") : PeerText(offeredList)) +
             "), so it cannot sign in with OAuth 2.0");
    }
    // RFC 7628's GS2 header and key-value pairs, each ended by ^A; XOAUTH2 is the older form of the same.
    constexpr char kEnd = '\x01';
    const std::string bearer = "auth=Bearer " + accessToken + kEnd + kEnd;
    const std::string response = FTokenMechanism == kXOAuth2 ? "user=" + user + kEnd + bearer
                                                             : "n,a=" + user + "," + kEnd + "host=" + host + kEnd +
                                                                   "port=" + std::to_string(port) + kEnd + bearer;
    // The response goes after the server's "+": a command line with it would pass the 255 octets that RFC 5034
    // allows an AUTH command, as real tokens are long.
    Write("AUTH " + FTokenMechanism + "\r\n");
    std::string line = ReadLine();
    if (SaslReplyOf(line) != TSaslReply::Continuation)
        Fail("the server refused AUTH " + FTokenMechanism + ": " + PeerText(line));
    Write(platform::Base64(response) + "\r\n");
    line = ReadLine();
    // A refused token first gets a challenge with the error's details; the client ends the exchange with a
    // dummy response (RFC 7628 section 3.2.3: a lone %x01; XOAUTH2 takes an empty line) and then reads -ERR.
    if (SaslReplyOf(line) == TSaslReply::Continuation) {
        Write(FTokenMechanism == kXOAuth2 ? std::string("\r\n") : platform::Base64(std::string(1, kEnd)) + "\r\n");
        line = ReadLine();
    }
    if (SaslReplyOf(line) == TSaslReply::Success) return;
    Disconnect();
    throw TPop3TokenRefused("the server refused the access token (" + FTokenMechanism + "): " + PeerText(line));
}

void TPop3Client::AskCapabilities() {
    FCapabilities = {};
    Send("CAPA");
    if (!Answer()) return;
    FCapabilities.Answered = true;
    for (std::size_t count = 0;; ++count) {
        std::string line = ReadLine();
        if (line == ".") return;
        if (count == kMaxCapabilityLines) Fail("the server's CAPA answer does not end");
        NoteCapability(FCapabilities, line);
    }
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
    auto count = platform::ParseInt32(FirstWord(text));
    if (!text.empty() && (!count || *count < 0)) Fail("unreadable STAT answer: " + PeerText(text));
    if (count && *count > kMaxMessages) Fail("the server counts more messages than a fetch takes: " + PeerText(text));
    return count.value_or(0);
}

void TPop3Client::ReadListing(std::vector<std::string>& entries, const char* what) {
    for (;;) {
        std::string line = ReadLine();
        if (line == ".") return;
        auto number = platform::ParseInt32(FirstWord(line));
        // More lines than messages would let a server make us hold without bound.
        if (!number || *number < 1 || static_cast<std::size_t>(*number) > entries.size())
            Fail(std::string("unreadable ") + what + " line: " + PeerText(line));
        entries[*number - 1] = AfterStatus(line);
    }
}

std::vector<int64_t> TPop3Client::ListSizes(int count) {
    std::vector<int64_t> sizes(static_cast<std::size_t>(std::max(count, 0)), -1);
    Send("LIST");
    if (!Answer()) return sizes;
    std::vector<std::string> entries(sizes.size());
    ReadListing(entries, "LIST");
    for (std::size_t i = 0; i < entries.size(); ++i) sizes[i] = SizeOf(entries[i]);
    return sizes;
}

std::optional<std::vector<std::string>> TPop3Client::UniqueIds(int count) {
    Send("UIDL");
    if (!Answer()) return std::nullopt;
    std::vector<std::string> ids(static_cast<std::size_t>(std::max(count, 0)));
    ReadListing(ids, "UIDL");
    for (std::string& id : ids) {
        id = std::string(FirstWord(id));
        if (id.size() > kMaxUniqueIdLength) Fail("a unique id of the server is too long: " + PeerText(id));
    }
    return ids;
}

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
    FQueued.clear();
    FAwaited.clear();
    FState = TState::Disconnected;
}

void TPop3Client::Send(const std::string& command) { FQueued.push_back(command); }

void TPop3Client::SendQueued() {
    std::string data;
    do {
        data += FQueued.front() + "\r\n";
        FAwaited.emplace_back(FirstWord(FQueued.front()));
        FQueued.pop_front();
    } while (FCapabilities.Pipelining && !FQueued.empty());
    Write(data);
}

std::optional<std::string> TPop3Client::Answer() {
    if (FState == TState::Disconnected) Fail("not connected");
    if (FAwaited.empty()) {
        if (FQueued.empty()) Fail("no command awaits an answer");
        SendQueued();
    }
    std::string answer = ReadLine();
    FAwaited.pop_front();
    if (IsOk(answer)) return AfterStatus(answer);
    if (IsErr(answer)) {
        FLastRefusal = answer;
        return std::nullopt;
    }
    Fail("unexpected answer: " + PeerText(answer));
}

std::string TPop3Client::Expect() {
    // Never repeat the password in an error message: only the command's verb is named.
    std::string verb =
        FAwaited.empty() ? (FQueued.empty() ? "" : std::string(FirstWord(FQueued.front()))) : FAwaited.front();
    auto answer = Answer();
    if (answer) return *answer;
    // A refused login says what the user can do about it; the server's own words follow, for the rest.
    const std::string said = " (the server said \"" + PeerText(FLastRefusal) + "\")";
    if (verb == "USER" || verb == "PASS" || verb == "APOP")
        Fail("the server refused the user name or password: check them in the account's properties" + said);
    Fail("the server refused " + verb + said);
}

std::string TPop3Client::Command(const std::string& line) {
    Send(line);
    return Expect();
}

void TPop3Client::ReadText(std::string& text, std::size_t limit) {
    auto append = [&](const char* data, std::size_t size) {
        if (text.size() + size > limit) {
            Disconnect();
            throw TPop3TooLarge("the answer is larger than " + std::to_string(limit) + " octets");
        }
        text.append(data, size);
    };
    bool lineStart = true;
    for (;;) {
        std::size_t end = FBuffer.find('\n', FBufferStart);
        if (lineStart) {
            if (FBufferStart == FBuffer.size()) {
                ReadMore();
                continue;
            }
            if (FBuffer[FBufferStart] == '.') {
                std::string_view rest(FBuffer.data() + FBufferStart + 1, FBuffer.size() - FBufferStart - 1);
                if (rest.starts_with("\r\n") || rest.starts_with("\n")) {
                    // The lone "." that ends the answer.
                    FBufferStart = end + 1;
                    return;
                }
                if (rest.empty() || rest == "\r") {
                    // Too little to tell the end from a line that begins with a dot.
                    ReadMore();
                    continue;
                }
                // A line that begins with a dot was sent with one more.
                ++FBufferStart;
            }
        }
        if (end == std::string::npos) {
            // Take the part of the line that has come; a CR at its end may belong to the line end.
            std::size_t take = FBuffer.size();
            if (take > FBufferStart && FBuffer[take - 1] == '\r') --take;
            append(FBuffer.data() + FBufferStart, take - FBufferStart);
            FBufferStart = take;
            lineStart = false;
            ReadMore();
            continue;
        }
        std::size_t lineEnd = (end > FBufferStart && FBuffer[end - 1] == '\r') ? end - 1 : end;
        append(FBuffer.data() + FBufferStart, lineEnd - FBufferStart);
        append("\r\n", 2);
        FBufferStart = end + 1;
        lineStart = true;
    }
}

std::string TPop3Client::ReadLine() {
    for (;;) {
        std::size_t end = FBuffer.find('\n', FBufferStart);
        if (end != std::string::npos) {
            std::size_t length =
                (end > FBufferStart && FBuffer[end - 1] == '\r') ? end - 1 - FBufferStart : end - FBufferStart;
            std::string line = FBuffer.substr(FBufferStart, length);
            FBufferStart = end + 1;
            return line;
        }
        if (FBuffer.size() - FBufferStart > kMaxLineBytes) Fail("a line of the server's answer is too long");
        ReadMore();
    }
}

void TPop3Client::ReadMore() {
    // Drop what was read before appending, so the buffer holds at most a part of a line and one chunk.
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
    RunUntil(done, "waiting for the server");
    if (error) Fail("the connection broke: " + error.message());
    FBuffer.append(chunk, received);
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
