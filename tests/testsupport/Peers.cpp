/*
 * Starts and stops the outside peers that tests talk to. These are child processes, a dnsmasq DNS
 * server, UDP and TCP servers that never answer, and a Python aiosmtpd SMTP sink whose mail is
 * read back from files. TChildProcess forks and execs a program with stdin and stdout on
 * /dev/null, and when destroyed it sends SIGTERM, then SIGKILL if needed. After starting a peer,
 * WaitUntil polls until it accepts connections, writes its ready file or exits. TFixedPortLock
 * makes tests that use fixed ports take turns across processes, through an exclusive flock on a
 * shared file.
 */
#include "testsupport/Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// How long a peer may take to come up, and to end after SIGTERM, before the test gives up on it.
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 5s;
constexpr auto kPollInterval = 20ms;
// dnsmasq is started again on another free port when the one picked was taken in between.
constexpr int kDnsStartAttempts = 5;

constexpr const char* kDnsmasq = "dnsmasq";
// Debian's own interpreter: it has aiosmtpd, where a python3 earlier on PATH may not.
constexpr const char* kPython = "/usr/bin/python3";

// Checks `done` before looking at the deadline, so a condition that is already true returns at
// once. Returns false only when the deadline has passed with `done` still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Throws instead of returning an error value, so a malformed address fails the test at setup.
sockaddr_in LoopbackAddress(const std::string& address, int port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return socketAddress;
}

// A socket of `type` bound to address:port (port 0: a free one), or -1.
int BoundSocket(int type, const std::string& address, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in socketAddress = LoopbackAddress(address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose for a socket bound to port 0.
int LocalPort(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// A port of `address` that is free for both UDP and TCP right now.
int FreeUdpAndTcpPort(const std::string& address) {
    for (;;) {
        int udp = BoundSocket(SOCK_DGRAM, address, 0);
        if (udp < 0) throw std::runtime_error("no free UDP port");
        int port = LocalPort(udp);
        bool tcpFree = CanBindTcp(address, port);
        close(udp);
        if (tcpFree) return port;
    }
}

bool AcceptsTcp(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in socketAddress = LoopbackAddress(address, port);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0;
    close(fd);
    return connected;
}

// The folder that smtp_sink.py is run from.
std::string TestSupportDir() { return VARNOK_TESTSUPPORT_DIR; }

// The value of `key=` in a file of key=value lines.
std::string EnvelopeValue(const std::string& envelope, const std::string& key) {
    // For example, key "helo" and the line "helo=client" give "client". Because the match includes
    // "=", "mail" does not match "mail_from=x". A missing key gives "".
    std::istringstream lines(envelope);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

// An unset or empty TMPDIR falls back to /tmp, and O_CREAT makes the file on first use. flock
// blocks until no other holder remains, and the lock lasts until the destructor closes the
// descriptor.
TFixedPortLock::TFixedPortLock() {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/varnok-fixed-ports.lock";
    FFile = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (FFile < 0 || flock(FFile, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
}

TFixedPortLock::~TFixedPortLock() { close(FFile); }

// Binding and closing shows only that the port was free at that instant.
bool CanBindTcp(const std::string& address, int port) {
    int fd = BoundSocket(SOCK_STREAM, address, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The args are built before fork, so the child only redirects and execs. stderr stays the test's,
// so a peer's error output shows. If exec fails, the child exits with 127, which Running then sees
// as ended.
TChildProcess::TChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
        int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
}

// A child that has already ended gets no signal. Otherwise it gets SIGTERM and up to 5 s to end,
// then SIGKILL, and a blocking waitpid reaps it.
TChildProcess::~TChildProcess() {
    if (!Running()) return;
    kill(FPid, SIGTERM);
    if (WaitUntil([this] { return !Running(); }, kStopTimeout)) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
}

// Reaps the child with WNOHANG and remembers its end in FEnded, because a reaped pid cannot be
// waited for again.
bool TChildProcess::Running() {
    if (!FEnded && waitpid(FPid, nullptr, WNOHANG) == FPid) FEnded = true;
    return !FEnded;
}

TDnsServer::TDnsServer(const std::vector<std::string>& zones, const std::vector<TMxRecord>& mx,
                       const std::vector<THostRecord>& hosts, const std::string& address, int port)
    : FAddress(address) {
    // A port picked free may be taken before dnsmasq binds it; a port given is tried once.
    int attempts = port == 0 ? kDnsStartAttempts : 1;
    // The loop ends as soon as one attempt has set FProcess.
    for (int attempt = 0; attempt < attempts && !FProcess; ++attempt) {
        FPort = port == 0 ? FreeUdpAndTcpPort(address) : port;
        std::ostringstream config;
        // no-resolv and no-hosts limit dnsmasq to the records given here. local= marks each zone
        // as answered only here, so unknown names in it are never forwarded.
        config << "port=" << FPort << "\nlisten-address=" << address
               << "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
               << "pid-file=" << FDir.File("dnsmasq.pid") << "\n";
        for (const std::string& zone : zones) config << "local=/" << zone << "/\n";
        for (const TMxRecord& record : mx)
            config << "mx-host=" << record.Domain << "," << record.Host << "," << record.Preference << "\n";
        for (const THostRecord& host : hosts) config << "host-record=" << host.Host << "," << host.Address << "\n";
        WriteFile(FDir.File("dnsmasq.conf"), config.str());

        auto process = std::make_unique<TChildProcess>(
            std::vector<std::string>{kDnsmasq, "--keep-in-foreground", "--conf-file=" + FDir.File("dnsmasq.conf")});
        // Stops waiting early when dnsmasq exits, for example because the port was taken. Only a
        // process still running after it accepted TCP is kept; otherwise the next attempt picks a
        // new port.
        bool up = WaitUntil([&] { return !process->Running() || AcceptsTcp(address, FPort); }, kStartTimeout);
        if (up && process->Running()) FProcess = std::move(process);
    }
    if (!FProcess) throw std::runtime_error("dnsmasq did not start on " + Address() + " (is dnsmasq-base installed?)");
}

std::string TDnsServer::Address() const { return FAddress + ":" + std::to_string(FPort); }

// Bound but never read, so queries sent to it get no reply.
TSilentUdpServer::TSilentUdpServer() : FSocket(BoundSocket(SOCK_DGRAM, "127.0.0.1", 0)) {
    if (FSocket < 0) throw std::runtime_error("no free UDP port");
    FPort = LocalPort(FSocket);
}

TSilentUdpServer::~TSilentUdpServer() { close(FSocket); }

std::string TSilentUdpServer::Address() const { return "127.0.0.1:" + std::to_string(FPort); }

TSilentTcpServer::TSilentTcpServer(const std::string& address, int port)
    : FSocket(BoundSocket(SOCK_STREAM, address, port)) {
    // Listens with a backlog of 8 but never accepts, so connections complete in the kernel's queue
    // yet receive no data.
    if (FSocket < 0 || listen(FSocket, 8) != 0)
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
}

TSilentTcpServer::~TSilentTcpServer() { close(FSocket); }

// The sink writes into FDir and signals readiness by creating the "ready" file there.
TSmtpSink::TSmtpSink(const std::string& address, int port, bool rejectRecipients) {
    std::vector<std::string> argv{kPython, TestSupportDir() + "/smtp_sink.py", address, std::to_string(port),
                                  FDir.Path()};
    if (rejectRecipients) argv.push_back("--reject-recipients");
    FProcess = std::make_unique<TChildProcess>(argv);
    const std::string ready = FDir.File("ready");
    if (!WaitUntil([&] { return !FProcess->Running() || std::filesystem::exists(ready); }, kStartTimeout) ||
        !FProcess->Running())
        throw std::runtime_error("the SMTP sink did not start on " + address + ":" + std::to_string(port) +
                                 " (is python3-aiosmtpd installed?)");
}

// Counts connections as lines in the "connections" file.
int TSmtpSink::Connections() const {
    std::string log = ReadFile(FDir.File("connections"));
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

// Mails are stored as numbered files 0001, 0002 and so on. Reading stops at the first number
// without a .env file, so a gap ends the list.
std::vector<TReceivedMail> TSmtpSink::Received() const {
    std::vector<TReceivedMail> mails;
    for (int n = 1;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d", n);
        std::string stem = FDir.File(name);
        if (!std::filesystem::exists(stem + ".env")) break;
        std::string envelope = ReadFile(stem + ".env");
        mails.push_back({EnvelopeValue(envelope, "helo"), EnvelopeValue(envelope, "mail_from"),
                         EnvelopeValue(envelope, "rcpt_tos"), ReadFile(stem + ".eml")});
    }
    return mails;
}

}  // namespace testsupport
