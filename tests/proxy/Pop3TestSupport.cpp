/*
 * Supports the POP3 server tests. The fixture points the main settings at a private data folder,
 * creates the mail tables there and writes accounts, spam users and messages straight into them
 * with SQL. The client keeps a byte buffer that Read fills through poll and recv, and the line,
 * multi-line and exchange helpers all read through that buffer. RunProgram forks a child, collects
 * its standard output through a pipe and enforces a time limit. HostileInput and MakeMessage build
 * test input from a seed or a size.
 */
#include "Pop3TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "shared/FirstStart.h"

namespace pop3test {

// How long a client program may run before the test gives up on it.
constexpr auto kProgramLimit = std::chrono::seconds(300);

TMailFixture::TMailFixture() {
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", MailDirectory());
    shared::CreateMailTables(MailDirectory());
}

TMailFixture::~TMailFixture() = default;

int32_t TMailFixture::AddAccount(const std::string& localUserName, const std::string& localPassword) {
    // Opens a connection of its own instead of going through Module(), so accounts can be added
    // before the module exists.
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement insert = db.Prepare(
        "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
        "Pop3Password, LocalUserName, LocalPassword) values (1, :Name, 'user@example.org', 'pop.example.org', "
        "'user', '', :Name, :Password)");
    insert.bind(":Name", localUserName);
    // Only the hash is stored, made at the minimum strength.
    insert.bind(":Password", platform::HashPassword(localPassword, platform::THashStrength::Minimum));
    insert.exec();
    // The rowid that SQLite reports for this connection's last insert, narrowed to 32 bits.
    return static_cast<int32_t>(db.Handle().getLastInsertRowid());
}

void TMailFixture::AddSpamUser(int32_t id, const std::string& spamUserName, const std::string& spamPassword) {
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement insert = db.Prepare(
        "insert into users (ID, UserName, Password, SpamUserName, SpamPassword) "
        "values (:ID, 'owner', '', :Name, :Password)");
    insert.bind(":ID", id);
    insert.bind(":Name", spamUserName);
    insert.bind(":Password", platform::HashPassword(spamPassword, platform::THashStrength::Minimum));
    insert.exec();
}

int32_t TMailFixture::AddMessage(int32_t accountId, const std::string& data, bool isSpam) {
    proxy::TdmPop3Server& module = Module();
    // The lock spans both the insert and getLastInsertRowid, so no other write on the module's
    // connection can slip between them and change the returned ID.
    std::scoped_lock lock(module.DatabaseLock);
    SQLite::Statement insert = module.Database().Prepare(proxy::TdmPop3Server::qryInsertMsg);
    insert.bind(":UserID", 1);
    insert.bind(":AccountID", accountId);
    insert.bind(":Size", static_cast<int64_t>(data.size()));
    // Bound with an explicit byte count, so embedded NUL bytes are kept and the stored data
    // matches Size.
    insert.bind(":Data", data.data(), static_cast<int>(data.size()));
    insert.bind(":Subject", "subject");
    insert.bind(":Sender", "sender@example.org");
    insert.bind(":Date", "2024-05-01 10:00:00");
    insert.bind(":IsSpam", isSpam ? 1 : 0);
    insert.exec();
    return static_cast<int32_t>(module.Database().Handle().getLastInsertRowid());
}

bool TMailFixture::MessageStored(int32_t id) {
    platform::TDatabase db(MailDirectory(), platform::kMailDatabaseFileName);
    SQLite::Statement query = db.Prepare("select 1 from messages where ID=:ID");
    query.bind(":ID", id);
    return query.executeStep();
}

proxy::TdmPop3Server& TMailFixture::Module() {
    // Created on the first call only; every later call returns the same module.
    if (!FModule) FModule = std::make_unique<proxy::TdmPop3Server>();
    return *FModule;
}

uint16_t TMailFixture::StartServer() {
    Module().TessaryPop3Server.Start({0, false});
    // Port() reports the port actually bound, because the system chose it.
    return Module().TessaryPop3Server.Port();
}

TPop3TestClient::TPop3TestClient(uint16_t port, const std::string& host, const std::string& source) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Literal addresses and ports only, with no name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        throw std::runtime_error("bad address " + host);
    // Taking the family from the resolved target lets the same code connect over IPv4 or IPv6.
    FFd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        addrinfo* local = nullptr;
        // Binding to `source` with port "0" before connect makes the server see that address, on a
        // port the system picks.
        if (getaddrinfo(source.c_str(), "0", &hints, &local) != 0 ||
            bind(FFd, local->ai_addr, local->ai_addrlen) != 0) {
            // `local` stays null when getaddrinfo itself failed, so it is freed only when the bind
            // failed.
            if (local != nullptr) freeaddrinfo(local);
            freeaddrinfo(found);
            close(FFd);
            throw std::runtime_error("cannot connect from " + source);
        }
        freeaddrinfo(local);
    }
    int connected = connect(FFd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (connected != 0) {
        close(FFd);
        throw std::runtime_error("cannot connect to " + host + " port " + std::to_string(port));
    }
}

TPop3TestClient::~TPop3TestClient() {
    if (FFd >= 0) close(FFd);
}

void TPop3TestClient::Send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
        // loop resends the remainder after partial sends and stops quietly at the first failure.
        ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void TPop3TestClient::Offer(std::string_view bytes) {
    // MSG_DONTWAIT: whatever the socket does not take at once is dropped, and the result is
    // ignored.
    send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string TPop3TestClient::Read(std::size_t size) {
    // Bytes past `size` stay in FBuffer for the next call. For example, with 10 bytes buffered,
    // Read(4) returns 4 and keeps 6.
    while (FBuffer.size() < size) {
        pollfd wait{FFd, POLLIN, 0};
        // The wait limit applies to each chunk, not to the whole read.
        if (poll(&wait, 1, kClientWaitMs) <= 0) break;
        char chunk[65536];
        ssize_t n = recv(FFd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string out = FBuffer.substr(0, size);
    FBuffer.erase(0, out.size());
    return out;
}

std::string TPop3TestClient::Exchange(std::string_view command, std::string_view expected) {
    Send(command);
    // The reply is not compared here; the caller compares it with `expected`.
    return Read(expected.size());
}

std::string TPop3TestClient::ReadLine() {
    std::string line;
    // Taking one byte at a time from the buffer means nothing past the line is consumed, while
    // recv still fetches whole chunks.
    while (line.empty() || line.back() != '\n') {
        std::string byte = Read(1);
        if (byte.empty()) return line;
        line += byte;
    }
    return line;
}

std::string TPop3TestClient::ReadMultiLine() {
    std::string reply;
    for (;;) {
        std::string line = ReadLine();
        reply += line;
        // An empty line means closed or timed out and ends the loop. Only an exact ".\r\n" ends
        // the reply; a stuffed "..\r\n" does not.
        if (line.empty() || line == ".\r\n") return reply;
    }
}

bool TPop3TestClient::HasInput(int waitMs) {
    // Buffered bytes count as input even when the socket has nothing new.
    if (!FBuffer.empty()) return true;
    pollfd wait{FFd, POLLIN, 0};
    return poll(&wait, 1, waitMs) > 0;
}

bool TPop3TestClient::ClosedByServer(int waitMs) {
    // Unread bytes are discarded, and so is anything received while waiting.
    FBuffer.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{FFd, POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(FFd, chunk, sizeof chunk, 0);
        // recv returns 0 on an orderly close and a negative value on a reset; both count as
        // closed.
        if (n <= 0) return true;
    }
    return false;
}

void TPop3TestClient::Reset() {
    // Linger enabled with a zero timeout makes close send a reset instead of the normal shutdown.
    linger hard{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(FFd);
    // -1 keeps the destructor from closing the descriptor again.
    FFd = -1;
}

void Login(TPop3TestClient& client, const std::string& user, const std::string& password) {
    const std::string greeting = "+OK Welcome to the Tessary Pop3 Server\r\n";
    // A failed ASSERT returns from Login only, so the calling test must check for the fatal
    // failure itself.
    ASSERT_EQ(client.Read(greeting.size()), greeting);
    ASSERT_EQ(client.Exchange("USER " + user + "\r\n", "+OK Password required\r\n"), "+OK Password required\r\n");
    ASSERT_EQ(client.Exchange("PASS " + password + "\r\n", "+OK Login OK\r\n"), "+OK Login OK\r\n");
}

TProgramResult RunProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 gives the child a stdout without O_CLOEXEC, so that is the only pipe end surviving
        // exec.
        dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails, with the shell's "not found" status.
        _exit(127);
    }
    // Closing the parent's write end lets read return 0 once the child's side is closed.
    close(pipeFds[1]);
    TProgramResult result;
    auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
    for (;;) {
        pollfd wait{pipeFds[0], POLLIN, 0};
        // Checked before each 100 ms poll; after SIGKILL the loop ends and waitpid below reaps the
        // child.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&wait, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.Output.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death maps to 128 plus the signal, so a kill at the limit gives 137.
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int ThreadCount() {
    int count = 0;
    // Each entry under /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::string HostileInput(std::mt19937& random, const std::string& userName) {
    std::string noise;
    for (int item = 0; item < 12; ++item) {
        switch (random() % 5) {
            case 0:
                // Up to 1999 bytes of any value, including CR, LF and NUL.
                for (unsigned n = random() % 2000; n > 0; --n) noise += static_cast<char>(random());
                break;
            case 1:
                noise +=
                    "USER " + userName + "\r\nPASS guess" + std::to_string(random()) + "\r\nUSER nobody\r\nPASS x\r\n";
                break;
            case 2:
                noise += "RETR -1\r\nTOP x y\r\nAPOP\r\nAUTH PLAIN AAAA\r\nLIST 99999999999\r\nDELE %n\r\n";
                break;
            case 3:
                // Added only while the noise is under 1000 bytes, so each result holds at most one
                // long line.
                if (noise.size() < 1000) noise += std::string(70 * 1024, 'b') + "\r\n";
                break;
            default:
                // The fifth case leaves a command without its line end.
                noise += "USER halfway";
                break;
        }
    }
    return noise;
}

std::string MakeMessage(const std::string& subject, std::size_t size) {
    std::string message = "From: sender@example.org\r\nSubject: " + subject + "\r\n\r\n";
    for (std::size_t line = 0; message.size() < size; ++line) {
        std::string text = (line % 7 == 3 ? "." : "") + std::string("line ") + std::to_string(line) + " " +
                           std::string(40 + line % 30, static_cast<char>('a' + line % 26));
        message += text + "\r\n";
    }
    // Cut to the exact size and end on a whole line: the last line is shortened to fit.
    message.resize(size - 2);
    std::size_t lastBreak = message.rfind('\n');
    // A CR left in the cut last line, such as when the cut falls between CR and LF, becomes 'x',
    // so the appended CR LF is the line's only end.
    for (std::size_t i = lastBreak + 1; i < message.size(); ++i)
        if (message[i] == '\r') message[i] = 'x';
    return message + "\r\n";
}

}  // namespace pop3test
