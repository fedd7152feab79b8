#pragma once
// Real network peers for the tests, started on loopback addresses by the test itself and stopped at the end
// of their scope: a DNS server (dnsmasq), an SMTP server that keeps what it receives (Python's aiosmtpd),
// and silent servers that take packets or connections and never answer.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

namespace testsupport {

// Held by every test that binds a fixed port (port 25 on loopback addresses), so that test programs that
// CTest runs side by side take turns instead of failing on each other's ports.
class TFixedPortLock {
public:
    TFixedPortLock();
    ~TFixedPortLock();
    TFixedPortLock(const TFixedPortLock&) = delete;
    TFixedPortLock& operator=(const TFixedPortLock&) = delete;

private:
    int FFile = -1;
};

// True when this process can bind TCP `port` on `address` now (false without the right to bind a port
// below 1024, or when something else holds it).
bool CanBindTcp(const std::string& address, int port);

// A child process of the test, ended with SIGTERM (then SIGKILL) at the end of its scope.
class TChildProcess {
public:
    explicit TChildProcess(const std::vector<std::string>& argv);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    // False once the process has ended.
    bool Running();

private:
    pid_t FPid = -1;
    bool FEnded = false;
};

struct TMxRecord {
    std::string Domain;
    std::string Host;
    int Preference;
};

struct THostRecord {
    std::string Host;
    std::string Address;  // IPv4
};

// dnsmasq on `address` (a loopback IPv4 address) at `port` (0: a free one), answering for `zones` only: the
// given MX and host records, NXDOMAIN for any other name inside a zone, REFUSED outside them. Throws when it
// does not come up.
class TDnsServer {
public:
    TDnsServer(const std::vector<std::string>& zones, const std::vector<TMxRecord>& mx,
               const std::vector<THostRecord>& hosts, const std::string& address = "127.0.0.1", int port = 0);
    // "address:port", as the DnsServerAddress setting takes it.
    std::string Address() const;

private:
    TTempDir FDir;
    std::string FAddress;
    int FPort = 0;
    std::unique_ptr<TChildProcess> FProcess;
};

// A UDP port on 127.0.0.1 that takes datagrams and never answers: a DNS server that has gone silent.
class TSilentUdpServer {
public:
    TSilentUdpServer();
    ~TSilentUdpServer();
    TSilentUdpServer(const TSilentUdpServer&) = delete;
    TSilentUdpServer& operator=(const TSilentUdpServer&) = delete;
    std::string Address() const;

private:
    int FSocket = -1;
    int FPort = 0;
};

// A TCP listener whose connections the kernel completes and nobody ever answers: a server that hangs.
class TSilentTcpServer {
public:
    TSilentTcpServer(const std::string& address, int port);
    ~TSilentTcpServer();
    TSilentTcpServer(const TSilentTcpServer&) = delete;
    TSilentTcpServer& operator=(const TSilentTcpServer&) = delete;

private:
    int FSocket = -1;
};

// One message as an SMTP sink received it.
struct TReceivedMail {
    std::string Helo;      // "EHLO name" or "HELO name"
    std::string MailFrom;  // the envelope sender, without angle brackets
    std::string RcptTos;   // the envelope recipients, comma-separated
    std::string Content;   // the message, dot-unstuffed, CR LF kept
};

// aiosmtpd (/usr/bin/python3) on `address`:`port`, keeping every message it takes. Throws when it does not
// come up. With `rejectRecipients` it answers every RCPT TO with 550, so it never takes a message.
class TSmtpSink {
public:
    TSmtpSink(const std::string& address, int port, bool rejectRecipients = false);
    // The connections taken since it started listening.
    int Connections() const;
    // The messages received, in order.
    std::vector<TReceivedMail> Received() const;

private:
    TTempDir FDir;
    std::unique_ptr<TChildProcess> FProcess;
};

}  // namespace testsupport
