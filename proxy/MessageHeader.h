#pragma once
// What the fetch thread reads from a message's header, and the subject mark it puts on junk.

#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace proxy {

struct TMessageHeader {
    std::string Sender;                        // the address of the From header, without display name or angle brackets
    std::string Subject;                       // the Subject header, encoded words decoded (UTF-8)
    std::optional<platform::TClockTime> Date;  // nothing when missing or unreadable
};

// Parses the header lines of a message (as TOP n 0 gives them). Never throws for bad input: what cannot be
// read stays empty. Thread-safe.
TMessageHeader ParseMessageHeader(const std::vector<std::string>& lines);

// The text after the first "@" of `address`; all of it when it has none.
std::string DomainOf(const std::string& address);

// Puts `prefix` before the subject of a message's lines: the first header line that begins with "Subject:"
// (letter case ignored) becomes its first 8 characters, a blank, the prefix and the line from its 10th
// character on; a header without one gets "Subject: " + prefix + " No Subject!" before the blank line that
// ends it. Only the first line that matches is changed.
void MarkSubject(std::vector<std::string>& lines, const std::string& prefix);

}  // namespace proxy
