#pragma once
// The words of a whole message, as the classifier counts them: the header fields that carry signal and the
// text of every part, with MIME taken apart (nested parts, base64 and quoted-printable, character sets,
// encoded words), HTML reduced to its text and the hosts of its links.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The bounds of what one message may cost, whatever it holds.
inline constexpr std::size_t kMaxTokenizedText = 512 * 1024;  // octets of decoded text looked at, all parts
inline constexpr int kMaxMimeDepth = 16;                      // nested multiparts and attached messages
inline constexpr std::size_t kMaxMimeParts = 200;             // parts looked at
// Distinct tokens of one message: learning a message writes each of them to the store. Ordinary mail, even a
// long newsletter, stays far below it.
inline constexpr std::size_t kMaxMessageTokens = 10000;

// The distinct tokens of `message` (its raw text, CR LF or LF line ends), in no particular order; the first
// kMaxMessageTokens of them. Never throws for bad input: what cannot be read gives fewer tokens. The cost
// follows the octets looked at (platform/MailBounds.h bounds them). Thread-safe.
std::vector<std::string> Tokenize(std::string_view message);
// The TokenHash of each of Tokenize's tokens, without making their text: what judging needs.
std::vector<uint64_t> TokenHashes(std::string_view message);

// A 64-bit hash of a token, eight octets at a step with SplitMix64's mixing: what the tokenizer finds repeated
// words by, and the classifier a token's counts in memory.
inline uint64_t TokenHash(std::string_view token) {
    auto mix = [](uint64_t hash, uint64_t octets) {
        hash = (hash ^ octets) * 0xbf58476d1ce4e5b9ull;
        return hash ^ (hash >> 31);
    };
    uint64_t hash = 0x9e3779b97f4a7c15ull ^ token.size();
    const char* at = token.data();
    std::size_t left = token.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t octets;
        std::memcpy(&octets, at, 8);
        hash = mix(hash, octets);
    }
    if (left > 0) {
        uint64_t octets = 0;
        std::memcpy(&octets, at, left);
        hash = mix(hash, octets);
    }
    hash = (hash ^ (hash >> 29)) * 0x94d049bb133111ebull;
    return hash ^ (hash >> 32);
}

}  // namespace engine
