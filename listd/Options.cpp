/*
 * Works out where the store lives when none is named and checks numeric command-line arguments.
 */
#include "listd/Options.h"

#include <charconv>
#include <cstdlib>

namespace listd {

namespace {
constexpr const char* kStateDirectoryVariable = "STATE_DIRECTORY";
constexpr const char* kStateDirectory = "/var/lib/varnok-listd";
constexpr const char* kStoreFileName = "/list.db";
}  // namespace

std::string DefaultStore() {
    const char* state = std::getenv(kStateDirectoryVariable);
    // systemd may name several folders, separated by colons; the first is the service's own.
    std::string folder = state != nullptr && *state != '\0' ? std::string(state) : kStateDirectory;
    // With STATE_DIRECTORY set to "/a:/b", the folder is "/a" and the result is "/a/list.db".
    return folder.substr(0, folder.find(':')) + kStoreFileName;
}

std::optional<int64_t> ParseCount(std::string_view text, int64_t max) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects trailing characters ("12x"), a leading "+" or space, 0, negative values and anything
    // above `max`. Values that overflow int64_t fail in from_chars.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > max) return std::nullopt;
    return value;
}

}  // namespace listd
