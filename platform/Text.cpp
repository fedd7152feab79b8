/*
 * Supplies byte-wise text helpers whose case folding touches only the ASCII letters, plus integer
 * parsing, line splitting, percent-encoding and Base64. Base64 is built on libsodium's encoder.
 */
#include "platform/Text.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace platform {

namespace {
// Bytes 0x80 and above, such as UTF-8 sequences, pass through unchanged.
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), UpperChar);
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), LowerChar);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return UpperChar(x) == UpperChar(y); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from) {
    // When from equals the text's size, the search runs on an empty range. An empty pattern then
    // gives from, and any other pattern gives npos.
    if (from > text.size()) return std::string_view::npos;
    auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), pattern.begin(), pattern.end(),
                          [](char x, char y) { return UpperChar(x) == UpperChar(y); });
    // For example, FindNoCase("Hello", "LL") gives 2. An empty pattern matches at from.
    return at == text.end() && !pattern.empty() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    // std::from_chars accepts no plus sign, so one leading '+' is removed here, and "++5" is
    // refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // A CR directly followed by LF is skipped as one break. For example, "a\r\nb\rc\n" gives
        // "a", "b" and "c", and empty text gives no lines.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

std::string PercentEncode(std::string_view value) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size() * 3);
    for (char c : value) {
        // The cast keeps bytes of 0x80 and above positive, so 0xC3 becomes "%C3".
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                     byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHexDigits[byte >> 4];
            encoded += kHexDigits[byte & 0x0F];
        }
    }
    return encoded;
}

std::string Base64(std::string_view bytes, bool urlSafe) {
    const int variant = urlSafe ? sodium_base64_VARIANT_URLSAFE_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
    // The length from libsodium has room for a terminating zero. For example, 5 bytes take 8
    // characters plus that zero with padding, or 7 characters without padding.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    // The zero written by libsodium is cut off here, so the string holds only the encoded
    // characters.
    text.resize(text.find('\0'));
    return text;
}

// substr clamps a maxChars beyond the size. The result points into text and must not outlive it.
std::string_view CutAfter(std::string_view text, std::size_t maxChars) { return text.substr(0, maxChars); }

}  // namespace platform
