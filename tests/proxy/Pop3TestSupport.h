#pragma once
// What the tests of the local POP3 server share: private mail tables with accounts, a spam-box login and
// messages; the proxy data module on them with its server on an ephemeral loopback port; a raw POP3 client
// for byte-exact conversations; and running a real client program.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/Pop3ServerModule.h"
#include "testsupport/TestSupport.h"

namespace pop3test {

// A private user whose data folder (Main / DataDirectory) holds fresh mail tables, and the data module opened
// on them.
class TMailFixture {
public:
    TMailFixture();
    ~TMailFixture();

    // Adds an accounts row of user 1 with a local login (the password stored as a hash); returns its ID.
    int32_t AddAccount(const std::string& localUserName, const std::string& localPassword);
    // Adds the users row `id` with a spam-box login (the password stored as a hash).
    void AddSpamUser(int32_t id, const std::string& spamUserName, const std::string& spamPassword);
    // Stores a message of user 1 through the module's insert statement under DatabaseLock, its Size the octet
    // count of `data`; returns its ID.
    int32_t AddMessage(int32_t accountId, const std::string& data, bool isSpam = false);
    // Whether the messages row `id` exists (read on a connection of its own).
    bool MessageStored(int32_t id);

    // The module, made on first use (after the accounts and users that a test adds first).
    proxy::TdmPop3Server& Module();
    // Starts the module's server on loopback at a port of the system's choosing; returns the port.
    uint16_t StartServer();
    std::string MailDirectory() const { return FData.Path() + "/"; }

private:
    testsupport::TTestUser FUser;
    testsupport::TTempDir FData;
    std::unique_ptr<proxy::TdmPop3Server> FModule;
};

// How long a test client waits for the server before it gives up.
inline constexpr int kClientWaitMs = 20000;

// A POP3 client of raw bytes on a real socket.
class TPop3TestClient {
public:
    // Connects to `host` ("127.0.0.1", "::1", ...) at `port`, from the local address `source` when one is given
    // (another loopback address, "127.0.0.2", to be a client of another address); throws when that fails.
    TPop3TestClient(uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "");
    ~TPop3TestClient();
    TPop3TestClient(const TPop3TestClient&) = delete;
    TPop3TestClient& operator=(const TPop3TestClient&) = delete;

    void Send(std::string_view bytes);
    // Sends as much of `bytes` as the socket takes at once, as a client that does not wait for the server does.
    void Offer(std::string_view bytes);
    // Reads exactly `size` bytes; fewer when the connection closes or nothing comes for kClientWaitMs.
    std::string Read(std::size_t size);
    // Sends `command` and returns as many bytes as `expected` holds (so that a mismatch shows in full).
    std::string Exchange(std::string_view command, std::string_view expected);
    // The next line with its CR LF; empty when the connection closes or nothing comes.
    std::string ReadLine();
    // Reads a multi-line reply up to and including its "." line, raw.
    std::string ReadMultiLine();
    // True when bytes from the server wait to be read or arrive within `waitMs`; they stay to be read.
    bool HasInput(int waitMs);
    // True when the server closes the connection within `waitMs` (bytes that still arrive are dropped).
    bool ClosedByServer(int waitMs = kClientWaitMs);
    // Breaks the connection at once with a reset, as a client that vanishes does.
    void Reset();

private:
    int FFd = -1;
    std::string FBuffer;
};

// Logs in with USER and PASS, expecting the greeting and "+OK Login OK".
void Login(TPop3TestClient& client, const std::string& user, const std::string& password);

// The exit status and standard output of a program run to its end (killed after 300 s).
struct TProgramResult {
    int Status = -1;
    std::string Output;
};
TProgramResult RunProgram(const std::vector<std::string>& argv);

// The number of threads of this process.
int ThreadCount();

// What a hostile client sends, made from `random`: random bytes, commands with odd arguments, guessed passwords for
// `userName` and for a name nobody has, a 70 KB line and a line without its end.
std::string HostileInput(std::mt19937& random, const std::string& userName);

// A message of `size` octets exactly, CR LF line ends, header "Subject: `subject`", lines of body text of
// which some begin with "." (so that the transfer is dot-stuffed).
std::string MakeMessage(const std::string& subject, std::size_t size);

}  // namespace pop3test
