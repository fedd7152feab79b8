#include "platform/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform {

bool HasInternetConnection() {
    // Any value other than "online" or "offline" falls through to the real check.
    if (const char* forced = std::getenv(kConnectionStateVariable)) {
        std::string_view state(forced);
        if (state == "online") return true;
        if (state == "offline") return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool connected = false;
    // The loop stops at the first entry that qualifies; entries with no address are skipped.
    for (ifaddrs* entry = list; entry != nullptr && !connected; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        int family = entry->ifa_addr->sa_family;
        bool up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
        bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        connected = up && !loopback && (family == AF_INET || family == AF_INET6);
    }
    freeifaddrs(list);
    return connected;
}

namespace {

// Binds `port` on 127.0.0.1 for a moment: 0 when that works, else the error; -1 when no socket can be had.
int TryBind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ? errno : 0;
    close(fd);
    return error;
}

}  // namespace

// A port held by another program fails with EADDRINUSE, not EACCES, so it counts as permitted; so
// does -1, when no socket could be made.
bool MayBindPort(uint16_t port) { return TryBind(port) != EACCES; }

uint16_t FirstFreePort(uint16_t first, int count) {
    // The bound is computed in int, so first 65530 with count 10 tries only six ports instead of
    // wrapping round to 0.
    for (int i = 0; i < count && first + i <= 65535; ++i)
        if (TryBind(static_cast<uint16_t>(first + i)) == 0) return static_cast<uint16_t>(first + i);
    return 0;
}

}  // namespace platform
