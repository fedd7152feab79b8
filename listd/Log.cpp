#include "listd/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace listd {

namespace {
// A line stays readable in the journal even when a store's message is long.
constexpr std::size_t kMaxLineBytes = 1000;
}  // namespace

void LogLine(std::string_view program, std::string_view text) {
    static std::mutex lock;
    // Messages of the store's libraries run over several lines: each run of control characters and spaces
    // becomes one space.
    std::string line = std::string(program) + ": ";
    for (char c : text.substr(0, kMaxLineBytes)) {
        bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ';
        if (!blank)
            line += c;
        else if (line.back() != ' ')
            line += ' ';
    }
    while (line.back() == ' ') line.pop_back();
    line += '\n';
    std::scoped_lock guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace listd
