#include "engine/ByteGrams.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine {

namespace {

// Header and body 4-grams land in different slots: "From" in the header says something else than in a body.
constexpr uint64_t kBodySalt = 0x5bd1e995u;

// One bit a slot, to find the slots seen before without sorting; every bit set is cleared again before the
// next message.
using TSeen = std::array<uint64_t, kByteGramSlots / 64>;

void AddGrams(std::string_view text, std::size_t limit, uint64_t salt, TSeen& seen, std::vector<uint32_t>& slots) {
    text = text.substr(0, limit);
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        uint32_t gram;
        std::memcpy(&gram, text.data() + i, 4);
        // Fibonacci hashing: the top bits of the product spread the four octets over the slots.
        const auto slot = static_cast<uint32_t>(((gram ^ salt) * 0x9E3779B97F4A7C15ull) >> (64 - kByteGramBits));
        uint64_t& word = seen[slot / 64];
        const uint64_t bit = uint64_t{1} << (slot % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        slots.push_back(slot);
    }
}

}  // namespace

std::vector<uint32_t> ByteGrams(std::string_view message) {
    // The header ends at the first empty line, whichever line end the message uses.
    std::size_t lf = message.find("\n\n");
    std::size_t crlf = message.find("\r\n\r\n");
    std::size_t headerEnd = std::min(lf, crlf);
    std::size_t bodyStart =
        headerEnd == std::string_view::npos ? message.size() : headerEnd + (headerEnd == lf ? 2 : 4);
    thread_local TSeen seen{};
    std::vector<uint32_t> slots;
    slots.reserve(kByteGramHeader + kByteGramBody);
    AddGrams(message.substr(0, headerEnd), kByteGramHeader, 0, seen, slots);
    AddGrams(message.substr(bodyStart), kByteGramBody, kBodySalt, seen, slots);
    for (uint32_t slot : slots) seen[slot / 64] = 0;
    return slots;
}

}  // namespace engine
