// The POP3 client's reading of a server: the greeting, CAPA, the status lines, the listings of STAT, LIST and
// UIDL, the multi-line answers of TOP and RETR with their dot-unstuffing, and the line-length and size
// limits. A server thread on loopback replays the input as the server's bytes and closes; the client walks a
// fetch's conversation against it, as a fetch thread does.
//
// What must hold: a listing has one entry per message of STAT; no unique id is longer than POP3 allows; the
// text of an answer is within its limit and every line of it ends with CR LF.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzLoopback.h"
#include "proxy/Pop3Client.h"

namespace {

// How much text one message may hold here: small, so that the size limit is met often.
constexpr std::size_t kTextLimit = 4096;
// A bound against a hang only: every replay ends with the server closing.
constexpr std::chrono::milliseconds kTimeout{10000};

// Accepts one client, sends it `bytes`, ends its own side and reads what the client sends until it closes.
void Replay(std::string_view bytes) {
    int fd = accept4(fuzz::LoopbackListener().Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    fuzz::SendAllAndShutdown(fd, bytes);
    fuzz::DrainAndClose(fd);
}

void RequireText(std::string_view text) {
    fuzz::Require(text.size() <= kTextLimit, "the text is within its limit");
    fuzz::Require(text.empty() || text.ends_with("\r\n"), "the text ends with a line end");
}

// One message as a fetch reads it: its header by TOP, then the whole of it by RETR, then DELE.
void ReadMessage(proxy::TPop3Client& client, int number) {
    client.Send("TOP " + std::to_string(number) + " 0");
    client.Send("RETR " + std::to_string(number));
    for (int i = 0; i < 2; ++i) {
        if (!client.Answer()) continue;
        std::string text;
        client.ReadText(text, kTextLimit);
        RequireText(text);
    }
    client.Send("DELE " + std::to_string(number));
    client.Expect();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const uint16_t port = fuzz::LoopbackListener().Port;
    std::thread server(Replay, std::string_view(reinterpret_cast<const char*>(data), size));
    // One client for the whole run, as a fetch thread keeps its own: making one loads the system's trusted
    // certificates, which costs far more than a conversation.
    static proxy::TPop3Client client(kTimeout);
    try {
        client.Connect("127.0.0.1", port, "user", "password");
        const int count = client.Stat();
        fuzz::Require(count >= 0, "STAT counts no fewer than no messages");
        const std::vector<int64_t> sizes = client.ListSizes(count);
        fuzz::Require(sizes.size() == static_cast<std::size_t>(count), "LIST gives one size per message");
        if (std::optional<std::vector<std::string>> ids = client.UniqueIds(count)) {
            fuzz::Require(ids->size() == static_cast<std::size_t>(count), "UIDL gives one id per message");
            for (const std::string& id : *ids) fuzz::Require(id.size() <= 70, "a unique id has at most 70 octets");
        }
        for (int number = 1; number <= count && number <= 3; ++number) ReadMessage(client, number);
        client.Quit();
    } catch (const proxy::TPop3Error&) {
        // What the server sent was refused: the run ends, as a fetch's does.
    }
    client.Disconnect();
    server.join();
    return 0;
}
