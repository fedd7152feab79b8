#pragma once
// A list service of the tests' own: a small HTTP server on 127.0.0.1 that records every request exactly as
// it arrived and answers as the test scripts it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace enginetest {

// One request as received.
struct TRecordedRequest {
    std::string RequestLine;               // "GET /varnok/checkurl.asp?... HTTP/1.1"
    std::vector<std::string> HeaderLines;  // "Name: value", in the order received
    std::string Path;                      // the target before "?"
    std::string RawQuery;                  // the target after "?", as sent
    // The query's fields in order, values percent-decoded.
    std::vector<std::pair<std::string, std::string>> Fields;

    // The value of the header `name` (letters compared without regard to case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // The decoded value of the query field `key`.
    std::string Field(const std::string& key) const;
};

// How the server answers one request.
struct TAnswer {
    int Status = 200;
    std::string Body = {};
    std::vector<std::string> Headers = {};  // extra header lines, "Name: value"
    bool Silent = false;                    // keep the connection open and never answer
};

// Thread-safe. Serves one connection at a time and closes each after its answer; silent connections stay
// open until the server is destroyed.
class TListServiceServer {
public:
    using THandler = std::function<TAnswer(const TRecordedRequest&)>;

    // Listens on 127.0.0.1 at a port of the system's choice; every request gets `handler`'s answer.
    explicit TListServiceServer(THandler handler);
    // Every request gets `body` with status 200.
    explicit TListServiceServer(std::string body = "<HTML>OK</HTML>");
    ~TListServiceServer();
    TListServiceServer(const TListServiceServer&) = delete;
    TListServiceServer& operator=(const TListServiceServer&) = delete;

    uint16_t Port() const { return FPort; }
    // "http://127.0.0.1:PORT/varnok/"
    std::string BaseUrl() const;
    void SetHandler(THandler handler);
    void SetBody(const std::string& body);
    std::vector<TRecordedRequest> Requests() const;

private:
    void Serve();
    void Handle(int connection);

    int FListener = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    mutable std::mutex FLock;
    THandler FHandler;                        // guarded by FLock
    std::vector<TRecordedRequest> FRequests;  // guarded by FLock
    std::vector<int> FSilentConnections;      // used by the serving thread only
    std::thread FThread;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed again).
uint16_t ClosedPort();

}  // namespace enginetest
