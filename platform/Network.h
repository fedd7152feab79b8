#pragma once
// Whether the machine is connected to a network, and whether this user may listen on a port.

#include <cstdint>

namespace platform {

// True when a network interface other than loopback is up and has an address.
//
// Test seam: the environment variable VARNOK_CONNECTION_STATE set to "online" or "offline" forces the answer,
// in this process and in every library and child process that it loads or starts. Thread-safe.
bool HasInternetConnection();

inline constexpr const char* kConnectionStateVariable = "VARNOK_CONNECTION_STATE";

// True unless the system refuses this user the TCP port `port` (a port below 1024 for a user who is not root,
// lacks CAP_NET_BIND_SERVICE and is not let below net.ipv4.ip_unprivileged_port_start). Asks the system
// itself: binds the port on 127.0.0.1 for a moment; a port that another program holds counts as permitted.
bool MayBindPort(uint16_t port);

// The first TCP port from `first` up (at most `count` of them) that can be bound on 127.0.0.1 at this moment:
// neither refused to this user nor held by another program. 0 when none can.
uint16_t FirstFreePort(uint16_t first, int count);

}  // namespace platform
