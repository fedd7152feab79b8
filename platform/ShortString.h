#pragma once
// The short string of the library boundaries: a 256-byte buffer, byte 0 the length n (0 to 255), bytes 1 to n
// the characters, no terminating zero. Longer texts are cut after 255 characters.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kShortStringMax = 255;

// Copies the text of a short string; a null pointer reads as empty.
inline std::string FromShortString(const uint8_t* shortString) {
    if (shortString == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(shortString + 1), shortString[0]);
}

// Writes `text` into a short string of `capacity` characters (255 for the plain short string), cut after
// `capacity` characters. `target` holds capacity + 1 bytes.
inline void ToShortString(std::string_view text, uint8_t* target, std::size_t capacity = kShortStringMax) {
    std::size_t length = text.size() < capacity ? text.size() : capacity;
    target[0] = static_cast<uint8_t>(length);
    // An empty view may hold no address at all, and memcpy must not be given a null one.
    if (length != 0) std::memcpy(target + 1, text.data(), length);
}

// A short string that owns its buffer, for callers that pass texts into a library.
struct TShortString {
    explicit TShortString(std::string_view text = {}) { ToShortString(text, Bytes); }
    const uint8_t* Data() const { return Bytes; }
    uint8_t Bytes[kShortStringMax + 1] = {};
};

}  // namespace platform
