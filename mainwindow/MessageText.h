#pragma once
// What the message views make of their rows, without widgets (the preview is in MessagePreview.h): the address
// inside brackets, the order of the message list and the text of a message's verdict. Thread-safe: no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/VarnokEngineApi.h"

namespace mainwindow {

// Keeps what stands inside a bracket pair: for "[", "(" and "<" in this order, when the text holds one, the
// text becomes what lies between its first occurrence and the text's last character, both left out. A display
// name with an address in angle brackets so gives the bare address.
void StripAddressBrackets(std::string& text);

// The domain of a sender: the text after its first "@", empty when it has none.
std::string SenderDomain(const std::string& sender);

// What the message details say of why a message is where it is, from its stored verdict: `reason` a
// TVerdictReason (none for a row stored before verdicts were kept, or one this version does not know) and
// `score` the classifier's in thousandths (-1 when it did not judge). "Junk: classifier, score 97.3%",
// "Good: your whitelist", "Good: classifier unsure, score 62.0%", "No reason recorded". A message the
// learning classifier let through tells what it has learned by now, from `lessons` when they are known:
// "Good: classifier still learning: 3 junk and 5 good lessons so far".
std::string VerdictText(std::optional<int32_t> reason, int32_t score,
                        const std::optional<TLessons>& lessons = std::nullopt);

// The message list's mark, in its Status column, on a message that the classifier let through unsure of it
// (vrUnsure), and the hint that goes with the mark, from the classifier's score in thousandths (-1: none).
inline constexpr const char* kUnsureMark = "Unsure";
std::string UnsureHint(int32_t score);

// The stored form of a date-time that the message list shows ("yyyy-MM-dd HH:mm:ss").
inline constexpr const char* kListDateFormat = "yyyy-MM-dd HH:mm:ss";

// The message list's order for two rows, given their four texts (sender, subject, date, size) and the sort
// column: 2 sender and 3 subject without regard to case, 4 date as a date-time, 5 size as a number; a
// negative column reverses the result; any other column gives 0. -1, 0 or 1.
int CompareMessageRows(int sortColumn, const std::vector<std::string>& a, const std::vector<std::string>& b);

// The date of the bounce reply: a listed date in the form "ddd, dd MMM yyyy HH:mm:ss" with the locale's short
// day and month names; empty when the text is not a date.
std::string FormatReplyDate(const std::string& listedDate);

}  // namespace mainwindow
