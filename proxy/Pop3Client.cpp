#include "proxy/Pop3Client.h"

#include <algorithm>

#include "platform/Text.h"

namespace proxy {

namespace {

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
// The SASL mechanisms that carry an OAuth 2.0 bearer token.
constexpr const char* kOAuthBearer = "OAUTHBEARER";
constexpr const char* kXOAuth2 = "XOAUTH2";

using platform::PeerText;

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

TPop3Client::TPop3Client(std::chrono::milliseconds timeout) : FConnection(timeout) {}

TPop3Client::~TPop3Client() { Disconnect(); }

void TPop3Client::Fail(const std::string& reason) {
    Disconnect();
    throw TPop3Error(reason);
}

void TPop3Client::Abort() { FConnection.Abort(); }

void TPop3Client::Open(const std::string& host, uint16_t port) {
    Disconnect();
    FConnection.Open(host, port);
    FState = TState::Authorization;

    if (port == kPop3sPort) FConnection.StartTls(host);
    std::string greeting = FConnection.ReadLine();
    if (!IsOk(greeting)) Fail("the server refused the connection: " + PeerText(greeting));
    AskCapabilities();
    if (!Secure() && FCapabilities.Stls) {
        Command("STLS");
        FConnection.StartTls(host);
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
    const std::string response = platform::BearerTokenResponse(FTokenMechanism, user, host, port, accessToken);
    // The response goes after the server's "+": a command line with it would pass the 255 octets that RFC 5034
    // allows an AUTH command, as real tokens are long.
    FConnection.Write("AUTH " + FTokenMechanism + "\r\n");
    std::string line = FConnection.ReadLine();
    if (SaslReplyOf(line) != TSaslReply::Continuation)
        Fail("the server refused AUTH " + FTokenMechanism + ": " + PeerText(line));
    FConnection.Write(platform::Base64(response) + "\r\n");
    line = FConnection.ReadLine();
    // A refused token first gets a challenge with the error's details; the client ends the exchange with a
    // dummy response (RFC 7628 section 3.2.3: a lone %x01; XOAUTH2 takes an empty line) and then reads -ERR.
    if (SaslReplyOf(line) == TSaslReply::Continuation) {
        FConnection.Write(platform::Base64(platform::BearerTokenAbort(FTokenMechanism)) + "\r\n");
        line = FConnection.ReadLine();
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
        std::string line = FConnection.ReadLine();
        if (line == ".") return;
        if (count == kMaxCapabilityLines) Fail("the server's CAPA answer does not end");
        NoteCapability(FCapabilities, line);
    }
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
        std::string line = FConnection.ReadLine();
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
    if (!Connected()) return;
    Command("QUIT");
    Disconnect();
}

void TPop3Client::Disconnect() {
    FConnection.Close();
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
    FConnection.Write(data);
}

std::optional<std::string> TPop3Client::Answer() {
    if (FState == TState::Disconnected) Fail("not connected");
    if (FAwaited.empty()) {
        if (FQueued.empty()) Fail("no command awaits an answer");
        SendQueued();
    }
    std::string answer = FConnection.ReadLine();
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
        std::string_view received = FConnection.Received();
        std::size_t end = received.find('\n');
        if (lineStart) {
            if (received.empty()) {
                FConnection.ReadMore();
                continue;
            }
            if (received[0] == '.') {
                std::string_view rest = received.substr(1);
                if (rest.starts_with("\r\n") || rest.starts_with("\n")) {
                    // The lone "." that ends the answer.
                    FConnection.Take(end + 1);
                    return;
                }
                if (rest.empty() || rest == "\r") {
                    // Too little to tell the end from a line that begins with a dot.
                    FConnection.ReadMore();
                    continue;
                }
                // A line that begins with a dot was sent with one more.
                FConnection.Take(1);
                received.remove_prefix(1);
                if (end != std::string_view::npos) --end;
            }
        }
        if (end == std::string_view::npos) {
            // Take the part of the line that has come; a CR at its end may belong to the line end.
            std::size_t take = received.size();
            if (take > 0 && received[take - 1] == '\r') --take;
            append(received.data(), take);
            FConnection.Take(take);
            lineStart = false;
            FConnection.ReadMore();
            continue;
        }
        std::size_t lineEnd = (end > 0 && received[end - 1] == '\r') ? end - 1 : end;
        append(received.data(), lineEnd);
        append("\r\n", 2);
        FConnection.Take(end + 1);
        lineStart = true;
    }
}

}  // namespace proxy
