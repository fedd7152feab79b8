// The local POP3 server sending a 20 MB message: time per RETR, and the most heap memory in use above the
// level before the RETR, in copies of the message (the goal: about two at the most).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/FirstStart.h"

namespace {

constexpr std::size_t kMessageSize = 20 * 1024 * 1024;

// Counts both the blocks malloc hands out from its arenas and the blocks it maps on their own, so
// a large message buffer is counted wherever malloc places it.
std::size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A private registry and data folder with one account holding one 20 MB message.
class TBenchTables {
public:
    TBenchTables() {
        // mkdtemp replaces the six X characters in this array in place, and that name is then kept
        // in FDir.
        char pattern[] = "/tmp/varnok-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        FDir = pattern;
        // Set before any settings or tables are written, so that the DataDirectory entry, the mail
        // tables and the account below all land in the private folder.
        setenv("VARNOK_REGISTRY_DIR", FDir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", FDir.c_str(), 1);
        platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FDir + "/");
        shared::CreateMailTables(FDir + "/");
        platform::TDatabase db(FDir + "/", platform::kMailDatabaseFileName);
        db.Execute(
            "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 'a', 'a@example.org', 'pop.example.org', 'a', "
            "'', 'bench', '" +
            platform::HashPassword("pw", platform::THashStrength::Minimum) + "')");
        std::string message = "Subject: big\r\n\r\n";
        for (int line = 0; message.size() < kMessageSize - 80; ++line)
            message += (line % 9 == 0 ? "." : "") + std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
        // The loop stops with the size below kMessageSize - 7, so the padding count is never
        // negative. The padding plus the closing CR LF make the message exactly kMessageSize,
        // 20,971,520 octets.
        message.append(kMessageSize - 2 - message.size(), 'z');
        message += "\r\n";
        SQLite::Statement insert = db.Prepare(proxy::TdmPop3Server::qryInsertMsg);
        insert.bind(":UserID", 1);
        insert.bind(":AccountID", 1);
        insert.bind(":Size", static_cast<int64_t>(message.size()));
        insert.bind(":Data", message.data(), static_cast<int>(message.size()));
        insert.bind(":Subject", "big");
        insert.bind(":Sender", "s@example.org");
        insert.bind(":Date", "2024-05-01 10:00:00");
        insert.bind(":IsSpam", 0);
        insert.exec();
    }
    ~TBenchTables() { std::filesystem::remove_all(FDir); }

private:
    std::string FDir;
};

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) throw std::runtime_error("connect");
    return fd;
}

// Reads and drops everything up to and including `end`; returns the bytes read.
std::size_t ReadUntil(int fd, std::string_view end) {
    std::size_t total = 0;
    std::string tail;
    char chunk[65536];
    while (tail.find(end) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        total += static_cast<std::size_t>(n);
        tail.append(chunk, static_cast<std::size_t>(n));
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    return total;
}

void SendLine(int fd, const std::string& line) {
    std::string bytes = line + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; the
    // result is not checked.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void BM_Retr20MB(benchmark::State& state) {
    TBenchTables tables;
    proxy::TdmPop3Server module;
    module.TessaryPop3Server.Start({0, false});
    // The port is read back after Start, and each iteration connects to it.
    const uint16_t port = module.TessaryPop3Server.Port();
    double mostCopies = 0;
    for (auto _ : state) {
        int fd = Connect(port);
        // The greeting and the answers to USER and PASS are one line each, read before the next
        // command is sent.
        ReadUntil(fd, "\r\n");
        SendLine(fd, "USER bench");
        ReadUntil(fd, "\r\n");
        SendLine(fd, "PASS pw");
        ReadUntil(fd, "\r\n");

        // Taken after login, so the session's own allocations are not counted against the RETR.
        const std::size_t before = HeapInUse();
        std::atomic<bool> done{false};
        std::atomic<std::size_t> peak{before};
        // Polls every 200 µs, so a peak that lasts less than that can be missed.
        std::thread sampler([&] {
            while (!done) {
                std::size_t now = HeapInUse();
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        SendLine(fd, "RETR 1");
        // Includes the +OK line and the doubled dots, and is what SetBytesProcessed adds up.
        std::size_t received = ReadUntil(fd, "\r\n.\r\n");
        done = true;
        sampler.join();
        SendLine(fd, "QUIT");
        close(fd);

        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(received));
        // The rise over the pre-RETR level in message sizes: a rise of 40 MiB gives 2.0. The
        // largest of all iterations is kept.
        mostCopies = std::max(mostCopies, static_cast<double>(peak - std::min(before, peak.load())) / kMessageSize);
    }
    state.counters["most_copies_in_memory"] = mostCopies;
}
// Wall-clock time, since the main thread mostly waits on the socket while the server does the
// work.
BENCHMARK(BM_Retr20MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
