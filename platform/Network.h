#pragma once
// Whether the machine is connected to a network.

namespace platform {

// True when a network interface other than loopback is up and has an address.
//
// Test seam: the environment variable VARNOK_CONNECTION_STATE set to "online" or "offline" forces the answer,
// in this process and in every library and child process that it loads or starts. Thread-safe.
bool HasInternetConnection();

inline constexpr const char* kConnectionStateVariable = "VARNOK_CONNECTION_STATE";

}  // namespace platform
