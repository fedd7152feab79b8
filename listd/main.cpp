// varnok-listd: the global list service that Varnok's filter engine asks about every message that no local
// rule decides, and to which it reports its users' Global Block and Global Unblock choices.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "listd/HttpServer.h"
#include "listd/ListFollower.h"
#include "listd/ListIndex.h"
#include "listd/ListService.h"
#include "listd/ListStore.h"
#include "listd/Log.h"
#include "listd/Options.h"

namespace {

using namespace listd;

constexpr const char* kProgram = "varnok-listd";
constexpr const char* kUsage =
    "usage: varnok-listd --listen ADDRESS:PORT [--store FILE|postgresql://...] [--min-networks N]\n"
    "                    [--reporter-limit N] [--network-limit N] [--trusted-proxy ADDRESS]...\n"
    "                    [--read-timeout SECONDS] [--threads N]\n";
constexpr const char* kHelp =
    "\n"
    "Answers Varnok's global list requests (checkurl.asp, block.asp, unblock.asp under /varnok/) and /healthz.\n"
    "\n"
    "  --listen ADDRESS:PORT     where to listen: 0.0.0.0:8080, [::]:8080, 127.0.0.1:0 (any free port)\n"
    "  --store STORE             an SQLite file (default: list.db in $STATE_DIRECTORY or /var/lib/varnok-listd),\n"
    "                            or a PostgreSQL URI, postgresql://user:password@host:port/database, which\n"
    "                            several nodes may share\n"
    "  --min-networks N          networks (/24 for IPv4, /48 for IPv6) whose reporters must block an entry\n"
    "                            before it is listed (default 3; 1 for a private service)\n"
    "  --reporter-limit N        reports one reporter may send an hour (default 60)\n"
    "  --network-limit N         reports one network may send an hour (default 600)\n"
    "  --trusted-proxy ADDRESS   a load balancer whose X-Forwarded-For header names the client (repeatable)\n"
    "  --read-timeout SECONDS    the longest a client may take to send one request (default 15)\n"
    "  --threads N               threads that serve connections (default: one per processor)\n"
    "  --help, --version\n";
constexpr int64_t kMaxCount = 1'000'000'000;
constexpr int64_t kMaxThreads = 256;
constexpr int64_t kMaxReadTimeout = 3600;

struct TCommandLine {
    TServerOptions Server;
    TServiceOptions Service;
    std::string Store = DefaultStore();
    bool Help = false;
    bool Version = false;
};

std::optional<boost::asio::ip::tcp::endpoint> ParseEndpoint(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), error);
    std::string_view portText = text.substr(colon + 1);
    std::optional<int64_t> port = portText == "0" ? std::optional<int64_t>(0) : ParseCount(portText, 65535);
    if (error || !port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

// Nothing when the command line is not one that the usage allows.
std::optional<TCommandLine> Parse(int argc, char** argv) {
    TCommandLine line;
    bool listening = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--help") {
            line.Help = true;
            continue;
        }
        if (option == "--version") {
            line.Version = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        std::string_view value = argv[++i];
        auto count = [&](int64_t max, auto& target) {
            std::optional<int64_t> number = ParseCount(value, max);
            if (number) target = static_cast<std::remove_reference_t<decltype(target)>>(*number);
            return number.has_value();
        };
        bool ok = true;
        if (option == "--listen") {
            std::optional<boost::asio::ip::tcp::endpoint> endpoint = ParseEndpoint(value);
            ok = endpoint.has_value();
            if (ok) line.Server.Listen = *endpoint;
            listening = ok;
        } else if (option == "--store") {
            ok = !value.empty();
            line.Store = value;
        } else if (option == "--min-networks") {
            ok = count(kMaxCount, line.Service.MinNetworks);
        } else if (option == "--reporter-limit") {
            ok = count(kMaxCount, line.Service.ReportsPerReporter);
        } else if (option == "--network-limit") {
            ok = count(kMaxCount, line.Service.ReportsPerNetwork);
        } else if (option == "--trusted-proxy") {
            boost::system::error_code error;
            line.Service.TrustedProxies.push_back(boost::asio::ip::make_address(std::string(value), error));
            ok = !error;
        } else if (option == "--read-timeout") {
            int64_t seconds = 0;
            ok = count(kMaxReadTimeout, seconds);
            line.Server.ReadTimeout = std::chrono::seconds(seconds);
        } else if (option == "--threads") {
            ok = count(kMaxThreads, line.Server.Threads);
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    if (!listening && !line.Help && !line.Version) return std::nullopt;
    return line;
}

std::string Describe(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

int Serve(const TCommandLine& line) {
    // The signals are taken by one thread's sigwait; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string store = line.Store;
    TConnectionFactory connect = [store] { return OpenConnection(store); };
    TListIndex index(line.Service.MinNetworks);
    TListFollower follower(connect, index, kProgram);
    TListService service(line.Service, index, follower, connect, platform::SystemClock(), kProgram);
    std::optional<THttpServer> server;
    try {
        server.emplace(service, line.Server);
    } catch (const boost::system::system_error& error) {
        LogLine(kProgram, "error: cannot listen on " + Describe(line.Server.Listen) + ": " + error.code().message());
        return 1;
    }
    LogLine(kProgram, std::string("version ") + VARNOK_VERSION + " listening on " + Describe(server->LocalEndpoint()) +
                          "; loading the list");
    // The list loads while the server answers, so that a balancer hears at once that this node is not ready
    // (/healthz answers 503 until the list is in). A store that fails now ends the service.
    int status = 0;
    std::thread loader([&] {
        try {
            auto started = std::chrono::steady_clock::now();
            TListStore schema(connect());
            std::string description = schema.Connection().Describe();
            schema.CreateSchema();
            schema.SetMinNetworks(line.Service.MinNetworks);
            follower.Load();
            service.Loaded();
            follower.Start();
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", took.count());
            LogLine(kProgram, "store " + description + "; " + std::to_string(index.Size()) +
                                  " entries listed, loaded in " + seconds +
                                  " s; an entry is listed when blocked from " +
                                  std::to_string(line.Service.MinNetworks) + " network(s)");
        } catch (const TStoreError& error) {
            LogLine(kProgram, std::string("error: ") + error.what());
            status = 1;
            // The signal thread stops the server, as for SIGTERM.
            kill(getpid(), SIGTERM);
        }
    });
    std::thread signals([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server->Stop();
    });
    server->Run();
    signals.join();
    loader.join();
    follower.Stop();
    service.Finish();
    if (status == 0) LogLine(kProgram, "stopped");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<TCommandLine> line = Parse(argc, argv);
    if (!line) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (line->Help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (line->Version) {
        std::printf("varnok-listd %s\n", VARNOK_VERSION);
        return 0;
    }
    try {
        return Serve(*line);
    } catch (const std::exception& error) {
        LogLine(kProgram, std::string("error: ") + error.what());
        return 1;
    }
}
