#pragma once
// What the fetch thread reads from a message's header, and the subject mark it puts on junk.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace proxy {

struct TMessageHeader {
    std::string Sender;                        // the address of the From header, without display name or angle brackets
    std::string Subject;                       // the Subject header, encoded words decoded (UTF-8)
    std::optional<platform::TClockTime> Date;  // nothing when missing or unreadable
};

// Parses the header of a message, the text up to its first empty line (as TOP n 0 gives it, or the whole
// message; CR LF or LF line ends). Never throws for bad input: what cannot be read stays empty. Thread-safe.
TMessageHeader ParseMessageHeader(std::string_view message);

// The header block of a message: its text up to and including the empty line that ends the header (all of
// it when there is none).
std::string_view HeaderBlock(std::string_view message);

// The text after the first "@" of `address`; all of it when it has none.
std::string DomainOf(const std::string& address);

// Puts `prefix` before the subject of a message (lines ended with CR LF): the first line that begins with
// "Subject:" (letter case ignored) becomes its first 8 characters, a blank, the prefix and the line from its
// 10th character on; a header without one gets "Subject: " + prefix + " No Subject!" before the blank line
// that ends it. Only the first line that matches is changed.
void MarkSubject(std::string& message, const std::string& prefix);

}  // namespace proxy
