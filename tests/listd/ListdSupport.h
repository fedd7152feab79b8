#pragma once
// Real peers of the list service's tests: varnok-listd and varnok-listctl as child processes, plain HTTP
// clients on loopback that may choose their source address, and a private PostgreSQL cluster.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"

namespace listdtest {

// The result of a program run to its end.
struct TProgramResult {
    int Status = -1;  // exit status, or 128 + signal
    std::string Out;
    std::string Err;
};
// Runs the build's program `name` with `args` and waits for it (at most a minute).
TProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args);

// varnok-listd as a child process, listening on 127.0.0.1 at a port of the system's choice unless `args`
// name --listen. Started and listening (its start line read) when constructed, and, unless told otherwise,
// with its list loaded (the line that says so read); ended with SIGTERM at the end.
class TListd {
public:
    enum class TReady { Listening, Loaded };

    explicit TListd(const std::vector<std::string>& args, TReady ready = TReady::Loaded);
    ~TListd();
    TListd(const TListd&) = delete;
    TListd& operator=(const TListd&) = delete;

    uint16_t Port() const { return FPort; }
    // "http://127.0.0.1:PORT/varnok/", the engine's ListServiceBaseUrl.
    std::string BaseUrl() const;
    bool Running();
    // Waits until it says that its list is loaded; throws std::runtime_error when it does not in time.
    void WaitUntilLoaded();
    // Ends it with SIGTERM and gives its exit status.
    int Stop();
    // What it has written to standard error.
    std::string Log() const;

private:
    pid_t FPid = -1;
    int FStatus = -1;
    uint16_t FPort = 0;
    mutable std::mutex FLock;
    std::string FLog;  // guarded by FLock
    std::thread FReader;
};

struct THttpResponse {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // by lower-case name
    std::string Body;
    std::string Header(const std::string& lowerName) const;
};

// One client connection to 127.0.0.1:`port`, from `source` (a loopback address) when given. Reads wait at
// most kReadWait.
class TClient {
public:
    static constexpr std::chrono::seconds kReadWait{10};

    explicit TClient(uint16_t port, const std::string& source = "");
    ~TClient();
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    // Sends every byte (false when the server closed first).
    bool Send(const std::string& bytes);
    // Reads one response; throws std::runtime_error when none comes whole.
    THttpResponse Read();
    // A GET of `target` with the engine's headers and `extraHeaders` ("Name: value" lines), and its response.
    THttpResponse Get(const std::string& target, const std::vector<std::string>& extraHeaders = {});
    // True when the server closes the connection within `wait` (what it still sends is read and dropped).
    bool ClosedWithin(std::chrono::milliseconds wait);
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    std::string FPending;  // read beyond the last response
};

// A GET on a fresh connection.
THttpResponse Get(uint16_t port, const std::string& target, const std::vector<std::string>& extraHeaders = {},
                  const std::string& source = "");

// The target of an engine request: "/varnok/<page>?Sender=..&from=&recipient=&subject=..&Domain=..[&BlockType=n]",
// the values upper-cased and percent-encoded as the engine does it.
std::string ListTarget(const std::string& page, const std::string& sender, const std::string& domain,
                       const std::string& subject, int blockType = 0);

// nginx as a load balancer in front of a service on 127.0.0.1:`upstream`, listening on 127.0.0.1 at a free
// port; `proxyHeaders` are the proxy_set_header lines of its one location. Started and ready when constructed,
// stopped at the end.
class TNginxProxy {
public:
    static bool Installed();

    TNginxProxy(uint16_t upstream, const std::string& proxyHeaders);
    ~TNginxProxy();
    TNginxProxy(const TNginxProxy&) = delete;
    TNginxProxy& operator=(const TNginxProxy&) = delete;

    uint16_t Port() const { return FPort; }

private:
    testsupport::TTempDir FDir;
    pid_t FPid = -1;
    uint16_t FPort = 0;
};

// A private PostgreSQL cluster on 127.0.0.1 at a free port, run by the user postgres when the test runs as
// root. Stopped at the end.
class TPostgresCluster {
public:
    // The folder of the installed server's programs; empty when PostgreSQL is not installed.
    static std::string ServerBinDir();

    TPostgresCluster();
    ~TPostgresCluster();
    TPostgresCluster(const TPostgresCluster&) = delete;
    TPostgresCluster& operator=(const TPostgresCluster&) = delete;

    // A new, empty database of the cluster, and its URI.
    std::string NewDatabase();

private:
    std::string Run(const std::vector<std::string>& argv);

    testsupport::TTempDir FDir;
    std::string FBin;
    uint16_t FPort = 0;
    int FDatabases = 0;
};

}  // namespace listdtest
