#pragma once
// The second view the classifier has of a message: the byte 4-grams of the start of its header and of the
// start of its body, as they arrive (no MIME decoding), each hashed to one of kByteGramSlots weights. They
// see what words miss: the shape of the header, the mailer, encodings, markup and the spelling games of junk.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engine {

// The weights that the 4-grams are hashed to: 2^18, so that the stored weights stay a few MiB whatever mail
// comes; more slots gave no better ranking on a public corpus.
inline constexpr unsigned kByteGramBits = 18;
inline constexpr std::size_t kByteGramSlots = std::size_t{1} << kByteGramBits;
// How much of the header and of the body is looked at: the start says most, and the cost stays the same for
// a message of any size.
inline constexpr std::size_t kByteGramHeader = 3000;
inline constexpr std::size_t kByteGramBody = 3000;

// The distinct slots of `message`'s 4-grams (raw text, CR LF or LF line ends), in no particular order.
// Thread-safe.
std::vector<uint32_t> ByteGrams(std::string_view message);

}  // namespace engine
