#pragma once
// The loopback peer of the fuzz targets that drive a client over a real socket: a listening socket on
// 127.0.0.1 made once per process, and whole writes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.h"

namespace fuzz {

struct TLoopbackListener {
    int Fd = -1;
    uint16_t Port = 0;
};

// The process's listening socket on 127.0.0.1, at a port of the system's choosing.
inline const TLoopbackListener& LoopbackListener() {
    static const TLoopbackListener listener = [] {
        TLoopbackListener made;
        made.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Require(bind(made.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind on loopback");
        Require(listen(made.Fd, 4) == 0, "listen on loopback");
        socklen_t length = sizeof address;
        getsockname(made.Fd, reinterpret_cast<sockaddr*>(&address), &length);
        made.Port = ntohs(address.sin_port);
        return made;
    }();
    return listener;
}

// Sends all of `bytes` unless the peer goes away first, then ends this side's writing.
inline void SendAllAndShutdown(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

// Reads and drops what the peer sends until it closes, then closes `fd`.
inline void DrainAndClose(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

}  // namespace fuzz
