#pragma once
// The words of a whole message, as the classifier counts them: the header fields that carry signal and the
// text of every part, with MIME taken apart (nested parts, base64 and quoted-printable, character sets,
// encoded words), HTML reduced to its text and the hosts of its links.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The bounds of what one message may cost, whatever it holds.
inline constexpr std::size_t kMaxTokenizedText = 512 * 1024;  // octets of decoded text looked at, all parts
inline constexpr int kMaxMimeDepth = 16;                      // nested multiparts and attached messages
inline constexpr std::size_t kMaxMimeParts = 200;             // parts looked at

// The distinct tokens of `message` (its raw text, CR LF or LF line ends), in no particular order. Never
// throws for bad input: what cannot be read gives fewer tokens. Thread-safe.
std::vector<std::string> Tokenize(std::string_view message);

// A 64-bit hash of a token (FNV-1a): what the classifier finds a token's counts by in memory.
inline uint64_t TokenHash(std::string_view token) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : token) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

}  // namespace engine
