#pragma once
// The POP3 client of a fetch thread: one connection to an account's server, commands in order, every wait
// (name lookup, connect, each read and write) bounded by the account's time-out.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace proxy {

// Any failure of the conversation: no connection, a refused login, a time-out, a broken connection, an
// answer that is not "+OK" where one is required. The text never holds more than a cleaned, cut piece of
// what the server said.
class TPop3Error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Not thread-safe: the fetch thread that made it is its only user.
class TPop3Client {
public:
    explicit TPop3Client(std::chrono::milliseconds timeout);
    ~TPop3Client();
    TPop3Client(const TPop3Client&) = delete;
    TPop3Client& operator=(const TPop3Client&) = delete;

    // Connects, reads the greeting and logs in with USER and PASS. Throws TPop3Error.
    void Connect(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
    bool Connected() const { return FState != TState::Disconnected; }

    // The message count of STAT (0 when its answer holds no number).
    int Stat();
    // The header of message `number`: TOP number 0, its lines without their line ends, dot-stuffing removed.
    std::vector<std::string> Top(int number);
    // The size that LIST number reports; -1 when the answer holds no size.
    int64_t ListSize(int number);
    // The whole message (RETR), its lines without their line ends, dot-stuffing removed. Nothing when the
    // server refuses it with "-ERR"; the connection then goes on.
    std::optional<std::vector<std::string>> Retrieve(int number);
    void Delete(int number);
    // Logs out with QUIT (the server then removes what was deleted) and closes the connection.
    void Quit();
    // Closes the connection without QUIT: the server keeps every message.
    void Disconnect();

private:
    enum class TState { Disconnected, Authorization, Transaction };

    // Sends `line` and reads the status line; throws unless it is "+OK". Returns the text after "+OK ".
    std::string Command(const std::string& line);
    // Like Command, but a "-ERR" answer gives nothing instead of throwing.
    std::optional<std::string> TryCommand(const std::string& line);
    std::vector<std::string> ReadMultiline();
    std::string ReadLine();
    void Write(const std::string& data);
    // Closes the connection and throws TPop3Error: every failure ends the conversation.
    [[noreturn]] void Fail(const std::string& reason);
    // Runs the io_context until `done` or the time-out; on the time-out the connection is closed and
    // TPop3Error thrown.
    void RunUntil(const bool& done, const char* what);

    std::chrono::milliseconds FTimeout;
    asio::io_context FIo;
    asio::ip::tcp::socket FSocket;
    std::string FBuffer;  // received; what lies before FBufferStart was read already
    std::size_t FBufferStart = 0;
    TState FState = TState::Disconnected;
};

}  // namespace proxy
