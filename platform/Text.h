#pragma once
// Text helpers that follow the system's own rules rather than any locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Maps a to z to A to Z and leaves every other byte unchanged (no locale rules).
std::string UpperAscii(std::string_view text);
// Maps A to Z to a to z and leaves every other byte unchanged.
std::string LowerAscii(std::string_view text);
// True when both texts are equal once a to z are folded to capitals.
bool EqualsNoCase(std::string_view a, std::string_view b);
// True when `text` begins with `prefix`, letters compared without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Where `pattern` first stands in `text` at or after `from`, letters compared without regard to case; npos when
// nowhere. Each octet of text is looked at as many times as `pattern` has octets at most: for short patterns.
std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from = 0);

// Reads a whole decimal 32-bit integer ("-12", "+7"); anything else, or a value out of range, gives nothing.
std::optional<int32_t> ParseInt32(std::string_view text);

// The lines of a text: CR LF, a lone CR or a lone LF ends a line; a line break at the very end begins no
// further line, and lines are not trimmed.
std::vector<std::string> SplitLines(std::string_view text);

// `value` as a URL query or form component (RFC 3986): every byte other than letters, digits and "-", ".",
// "_", "~" becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view value);

// Base64 of `bytes`: the standard alphabet with padding, or (`urlSafe`) the URL alphabet without padding.
std::string Base64(std::string_view bytes, bool urlSafe = false);

// Cuts `text` after its first `maxChars` bytes.
std::string_view CutAfter(std::string_view text, std::size_t maxChars);

}  // namespace platform
