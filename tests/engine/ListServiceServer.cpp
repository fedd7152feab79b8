/*
 * Runs a loopback HTTP server for tests on its own thread: Serve polls the listener and hands each
 * accepted connection to Handle, one at a time. Handle reads up to the blank line that ends the
 * head, and Parse splits that head into a TRecordedRequest. Under FLock the request is appended to
 * FRequests and the current handler chooses the TAnswer. The answer goes out with Content-Length
 * and Connection: close, or, when Silent, the socket is parked in FSilentConnections until the
 * destructor closes it. SetHandler, SetBody and Requests share FLock with Handle, so a handler
 * swapped mid-test applies from the next request on.
 */
#include "ListServiceServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/Text.h"
#include "testsupport/TestSupport.h"

namespace enginetest {

namespace {

// A request that has not arrived whole by then is recorded as far as it came.
constexpr int kReadTimeoutMs = 5000;
// How often the serving thread looks whether it should stop.
constexpr int kStopPollMs = 50;

// Gives the value of one hexadecimal digit in either case, or -1, which lets PercentDecode leave a
// malformed escape alone.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" becomes a byte only when two hex digits follow it; otherwise it is copied as a
        // literal, so "HELLO%20WORLD" gives "HELLO WORLD" while "100%" and "%G1" stay as they are.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Takes the head without its final blank line, splits it into the request line and header lines,
// and takes the target between the first and last space of the request line. Each "&"-separated
// query part becomes a name/value pair, in order; a part without "=" gets an empty value, and an
// empty query still yields one pair of empty strings. Names are kept raw, and only values are
// decoded.
TRecordedRequest Parse(const std::string& head) {
    TRecordedRequest request;
    std::size_t lineEnd = head.find("\r\n");
    request.RequestLine = head.substr(0, lineEnd);
    // Each pass starts at the "\r\n" that ends the previous line, and empty lines are skipped.
    for (std::size_t start = lineEnd; start != std::string::npos && start + 2 < head.size();) {
        std::size_t end = head.find("\r\n", start + 2);
        std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
        if (!line.empty()) request.HeaderLines.push_back(line);
        start = end;
    }
    std::size_t targetStart = request.RequestLine.find(' ');
    std::size_t targetEnd = request.RequestLine.rfind(' ');
    // With fewer than two spaces there is no target, so Path, RawQuery and Fields stay empty.
    if (targetStart == std::string::npos || targetEnd <= targetStart) return request;
    std::string target = request.RequestLine.substr(targetStart + 1, targetEnd - targetStart - 1);
    std::size_t question = target.find('?');
    request.Path = target.substr(0, question);
    if (question == std::string::npos) return request;
    request.RawQuery = target.substr(question + 1);
    std::string_view query = request.RawQuery;
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        std::size_t equals = field.find('=');
        request.Fields.emplace_back(std::string(field.substr(0, equals)),
                                    equals == std::string_view::npos ? "" : PercentDecode(field.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return request;
}

std::string ReasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            // Codes not listed still get a reason phrase, so the status line keeps its three
            // parts.
            return "Status";
    }
}

void SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test
        // process; on an error or a zero return the rest of the data is dropped.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string TRecordedRequest::Header(const std::string& name) const {
    for (const std::string& line : HeaderLines) {
        std::size_t colon = line.find(':');
        // Only the first header with that name counts, and leading spaces after the colon are
        // skipped.
        if (colon != std::string::npos && platform::EqualsNoCase(line.substr(0, colon), name)) {
            std::size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

bool TRecordedRequest::HasHeader(const std::string& name) const {
    for (const std::string& line : HeaderLines)
        if (platform::StartsWithNoCase(line, name + ":")) return true;
    return false;
}

std::string TRecordedRequest::Field(const std::string& key) const {
    for (const auto& [name, value] : Fields)
        if (name == key) return value;
    // This marker is unlike any decoded value, so a test can tell an absent field from one sent
    // empty.
    return "<absent>";
}

TListServiceServer::TListServiceServer(THandler handler) : FHandler(std::move(handler)) {
    // The listener must exist and FPort must be filled before the thread starts polling it.
    FListener = testsupport::ListenOnLoopback(FPort);
    FThread = std::thread([this] { Serve(); });
}

TListServiceServer::TListServiceServer(std::string body)
    : TListServiceServer([body](const TRecordedRequest&) {
          return TAnswer{200, body};
      }) {}

TListServiceServer::~TListServiceServer() {
    // Serve checks the flag at least every kStopPollMs, so the join returns soon once no request
    // is being handled; only after the join may the thread-owned silent sockets be closed.
    FStopping = true;
    FThread.join();
    for (int fd : FSilentConnections) close(fd);
    close(FListener);
}

std::string TListServiceServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/varnok/"; }

void TListServiceServer::SetHandler(THandler handler) {
    std::scoped_lock lock(FLock);
    FHandler = std::move(handler);
}

void TListServiceServer::SetBody(const std::string& body) {
    SetHandler([body](const TRecordedRequest&) { return TAnswer{200, body}; });
}

std::vector<TRecordedRequest> TListServiceServer::Requests() const {
    std::scoped_lock lock(FLock);
    return FRequests;
}

void TListServiceServer::Serve() {
    while (!FStopping) {
        pollfd waiting{FListener, POLLIN, 0};
        if (poll(&waiting, 1, kStopPollMs) <= 0) continue;
        int connection = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) Handle(connection);
    }
}

void TListServiceServer::Handle(int connection) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    // Reading stops at the blank line, at the deadline, or when the peer closes or fails; whatever
    // arrived is parsed, and any request body is never read.
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, kStopPollMs) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // When no blank line arrived, find gives npos and the whole partial head is parsed.
    TRecordedRequest request = Parse(head.substr(0, head.find("\r\n\r\n")));
    TAnswer answer;
    {
        std::scoped_lock lock(FLock);
        FRequests.push_back(request);
        // The handler runs under FLock, so SetHandler blocks until the handler returns.
        answer = FHandler(request);
    }
    if (answer.Silent) {
        FSilentConnections.push_back(connection);
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.Status) + " " + ReasonOf(answer.Status) + "\r\n";
    for (const std::string& header : answer.Headers) response += header + "\r\n";
    response += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(connection, response + answer.Body);
    // Shutting the write side first signals the end of the answer before the descriptor is
    // released.
    shutdown(connection, SHUT_WR);
    close(connection);
}

// Binds a port the system picks and then closes it, so a connection to that port is refused.
uint16_t ClosedPort() {
    uint16_t port = 0;
    close(testsupport::ListenOnLoopback(port));
    return port;
}

}  // namespace enginetest
