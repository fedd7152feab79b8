#pragma once
// What the message views make of a stored message and of their rows, without widgets: the preview (the three
// header labels and the body the viewer shows), the address inside brackets, the block type of the rule
// dialogs, the order of the message list and the text of a message's verdict. Thread-safe: no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/VarnokEngineApi.h"

namespace mainwindow {

// The label texts before any header line sets them.
inline constexpr std::string_view kToPrefix = "To: ";
inline constexpr std::string_view kSubjectPrefix = "Subject: ";
inline constexpr std::string_view kReplyToPrefix = "Reply-To: ";

struct TMessagePreview {
    std::string To{kToPrefix};
    std::string Subject{kSubjectPrefix};
    std::string ReplyTo{kReplyToPrefix};
    // What the viewer shows as HTML: the body after the header, or the body of the last MIME part when the
    // header names a boundary. No transfer encoding is undone and no character set is converted.
    std::string Body;
};

// Reads the header up to its first empty line: a line starting "To: " sets To (the rest trimmed, without
// brackets), a line containing "Subject: " or "Reply-To: " anywhere sets that label to the whole line, a line
// containing `boundary="` sets the boundary to the rest of the line less its last character; a later line
// wins. With a boundary, the body is cut at each "--boundary" and the last part (less its first line, its own
// header and the empty line after it) is shown. A text that runs out of lines anywhere gives what there is:
// an empty message, a header without an empty line or a part without one shows no body.
TMessagePreview PreviewMessage(std::string_view data);

// The most of a message's body that the viewer lays out at once. Laying out HTML takes time in proportion to
// its size (here about 90 ms for 256 KB of plain markup, and 2 s for 5 MB), all of it on the window's thread:
// beyond this a message is shown cut, with a way to see all of it as plain text.
inline constexpr std::size_t kPreviewLimit = 256 * 1024;

// The part of `body` that the viewer shows: all of it when it fits `limit` bytes, else its beginning, cut
// before `limit` at a character's start and before a tag that the cut would leave open.
std::string_view CutPreview(std::string_view body, std::size_t limit = kPreviewLimit);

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
