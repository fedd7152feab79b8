#pragma once
// The service's HTTP/1.1 server, on Boost.Beast: a few threads serve every connection asynchronously, so an
// idle or slow client holds no thread. Each thread runs an event loop of its own and serves the connections
// that the accepting loop hands it in turn, so that no lock is shared between them while they serve. Each request must
// arrive whole within the read time-out, its request line and header within kMaxHeaderBytes; a request that breaks a
// rule gets a 4xx and the connection ends.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "listd/ListService.h"

namespace listd {

struct TServerOptions {
    boost::asio::ip::tcp::endpoint Listen;
    // The longest a client may take to send one request, counted from the end of the last answer: a client
    // that trickles its request, or stays silent on a kept-alive connection, is cut off then.
    std::chrono::seconds ReadTimeout{15};
    // Threads that serve connections; 0: one per processor.
    unsigned Threads = 0;
    // Connections served at once; more are closed as they come. 0: as many as the open-file limit allows.
    std::size_t MaxConnections = 0;
};

// Thread-safe: Stop may be called from any thread.
class THttpServer {
public:
    // The longest request line and header that a request may have. The engine's longest request, five
    // values of 255 bytes each percent-encoded, with its headers, takes about 4.2 KiB.
    static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
    // How long a refused request's connection is still read (and what comes is thrown away) after its 4xx,
    // so that the client reads the answer instead of a reset.
    static constexpr std::chrono::seconds kLingerTime{2};
    // The open files that the server leaves for the store and the logs when it sizes MaxConnections.
    static constexpr std::size_t kReservedFiles = 64;

    // Binds and listens. Throws boost::system::system_error when the address cannot be bound.
    // REQUIRES: `service` outlives the server, and its reports in hand are over (TListService::Finish) before
    // the server goes.
    THttpServer(TListService& service, const TServerOptions& options);
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // The address listened on (with the port that the system chose for port 0).
    boost::asio::ip::tcp::endpoint LocalEndpoint() const { return FLocal; }
    std::size_t MaxConnections() const { return FMaxConnections; }
    // Serves on the calling thread and Threads - 1 more until Stop.
    void Run();
    // Ends Run: no connection is taken or served any more.
    void Stop();

private:
    // Makes the event loops; the first, which accepts.
    boost::asio::io_context& MakeContexts();
    void Accept();

    using TWorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    TListService& FService;
    TServerOptions FOptions;
    // One loop a thread; the first also accepts. Each is kept running by its guard until Stop.
    std::vector<std::unique_ptr<boost::asio::io_context>> FContexts;
    std::vector<TWorkGuard> FGuards;
    std::size_t FNextContext = 0;  // used by the accepting handler only
    boost::asio::ip::tcp::acceptor FAcceptor;
    boost::asio::ip::tcp::endpoint FLocal;
    std::size_t FMaxConnections = 0;
    std::atomic<std::size_t> FConnections{0};
    bool FAcceptFailing = false;  // used by the accepting handler only
};

}  // namespace listd
