#include "listd/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace listd {

void LogLine(std::string_view program, std::string_view text) {
    static std::mutex lock;
    std::string line = std::string(program) + ": " + std::string(text) + "\n";
    std::scoped_lock guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace listd
