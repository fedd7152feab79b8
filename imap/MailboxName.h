#pragma once
// Folder names as IMAP writes them: modified UTF-7 (RFC 3501 section 5.1.3). Printable ASCII stands for itself
// ("&" as "&-"); every other character goes as UTF-16 in base64 (with "," for "/") between "&" and "-".
//
// Both directions are strict, so that one name has one form: a name decoded and encoded again is the name
// the server sent, and two different wire names never show as the same folder.

#include <optional>
#include <string>
#include <string_view>

namespace imap {

// `name` (UTF-8) in modified UTF-7; nothing when it is not UTF-8. Pure.
std::optional<std::string> EncodeMailboxName(std::string_view name);
// The UTF-8 of a modified UTF-7 name; nothing when it is not in the one form the encoder writes (octets outside
// printable ASCII, "&" without its "-", base64 that is broken, carries printable ASCII, ends in bits that are
// not zero, or holds a lone surrogate; two encoded runs side by side). Pure.
std::optional<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace imap
