#pragma once
// What the service's two programs share on their command lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace listd {

// The store when none is named: list.db in the service's state folder ($STATE_DIRECTORY, which systemd sets
// from StateDirectory=, else /var/lib/varnok-listd).
std::string DefaultStore();
// A whole decimal number from 1 to `max`; nothing for anything else.
std::optional<int64_t> ParseCount(std::string_view text, int64_t max);

}  // namespace listd
