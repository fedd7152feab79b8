// listd_engine_reporter SOURCE: one user's copy of the real filter engine, as a program of its own, whose
// connections come from the loopback address SOURCE, so that a test has reporters on different networks.
// The engine cannot choose its source address; this program puts its own connect() before the C library's
// (the engine's libcurl binds to it by name), which binds each IPv4 socket to SOURCE first.
//
// It loads libVarnokEngine.so from its own folder with the settings of the user it inherits, prints "ready",
// then for each line "block|unblock<TAB>code<TAB>sender<TAB>domain<TAB>subject" on standard input calls
// Block or UnBlock with Global true and prints the result. The engine keeps its cookies for its life, so one
// program is one reporter.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"
#include "platform/ShortString.h"
#include "testsupport/TestSupport.h"

namespace {
sockaddr_in gSource{};
}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address, socklen_t length) {
    using TConnect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<TConnect>(dlsym(RTLD_NEXT, "connect"));
    if (address != nullptr && address->sa_family == AF_INET && gSource.sin_family == AF_INET)
        bind(fd, reinterpret_cast<const sockaddr*>(&gSource), sizeof gSource);
    return real(fd, address, length);
}

int main(int argc, char** argv) {
    if (argc != 2 || inet_pton(AF_INET, argv[1], &gSource.sin_addr) != 1) {
        std::cerr << "usage: listd_engine_reporter SOURCE-ADDRESS\n";
        return 2;
    }
    gSource.sin_family = AF_INET;
    auto library = platform::TLibrary::Load(testsupport::BuildBinDir() + kEngineFileName);
    TBlockProc block = nullptr;
    TUnBlockProc unblock = nullptr;
    if (library == nullptr || !library->Bind("Block", block) || !library->Bind("UnBlock", unblock)) {
        std::cerr << "the engine cannot be loaded\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            parts.push_back(line.substr(start, tab - start));
        parts.push_back(line.substr(start));
        if (parts.size() != 5) return 2;
        platform::TShortString sender(parts[2]), domain(parts[3]), subject(parts[4]), empty("");
        auto call = parts[0] == "block" ? block : unblock;
        int16_t result =
            call(sender.Data(), empty.Data(), subject.Data(), empty.Data(), domain.Data(), std::stoi(parts[1]), 1);
        std::cout << result << std::endl;
    }
    return 0;
}
