/*
 * Cuts a connection's incoming bytes into command lines of bounded length, reads the number
 * arguments of commands, fills simple "%d"/"%s" patterns, and turns a stored message into POP3's
 * line form in fixed-size pieces. TCommandLineBuffer::Next drops the rest of an overlong line
 * until its LF arrives. TMessageLines::StartLine splits one stored line into three parts (stuffing
 * dot, text, CR LF), and Next copies those parts until the piece is full, so one line may span two
 * pieces. WriteMessageLines drives Next and hands each piece to the sink.
 */
#include "proxy/Pop3Protocol.h"

#include <algorithm>
#include <iterator>

#include "platform/Text.h"

namespace proxy {

std::optional<TCommandLineBuffer::TLine> TCommandLineBuffer::Next() {
    // While skipping, a buffer without LF is dropped whole and skipping goes on; the bytes after
    // the LF start a fresh line.
    if (FSkipping) {
        std::size_t end = FBuffer.find('\n');
        if (end == std::string::npos) {
            FBuffer.clear();
            return std::nullopt;
        }
        FBuffer.erase(0, end + 1);
        FSkipping = false;
    }
    std::size_t end = FBuffer.find('\n');
    if (end == std::string::npos) {
        // Room for the longest line and its CR; one byte more cannot end in a permitted line.
        if (FBuffer.size() <= kMaxCommandLine + 1) return std::nullopt;
        FBuffer.clear();
        FSkipping = true;
        return TLine{{}, true};
    }
    // Only a CR directly before the LF is stripped: "abc\r\n" has end 4 and length 3.
    std::size_t length = (end > 0 && FBuffer[end - 1] == '\r') ? end - 1 : end;
    TLine line;
    // A line found whole can still be too long, such as 1001 text bytes and an LF, which fit in
    // the 1002-byte buffer.
    if (length > kMaxCommandLine)
        line.Overlong = true;
    else
        line.Text = FBuffer.substr(0, length);
    FBuffer.erase(0, end + 1);
    return line;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

int32_t ParseMessageNumber(std::string_view argument) { return platform::ParseInt32(Trim(argument)).value_or(-1); }

std::optional<std::pair<int32_t, int32_t>> ParseTopArguments(std::string_view argument) {
    argument = Trim(argument);
    // Only the part after the first blank is trimmed again, so "3  10" still gives 3 and 10.
    std::size_t blank = argument.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::optional<int32_t> number = platform::ParseInt32(argument.substr(0, blank));
    std::optional<int32_t> lines = platform::ParseInt32(Trim(argument.substr(blank + 1)));
    if (!number || !lines) return std::nullopt;
    return std::make_pair(*number, *lines);
}

std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    const std::string_view* value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A '%' before any other character, or once the values run out, is copied as it stands:
        // "%d of %s" with one value "5" gives "5 of %s".
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 'd' || pattern[i + 1] == 's') &&
            value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

bool TMessageLines::StartLine() {
    if (FPos >= FMessage.size()) return false;
    // With bodyLines 0 the empty line after the header is still written, because it counts as
    // header; the next call then stops.
    if (!FInHeader && FBodyLines >= 0 && FBodyWritten >= FBodyLines) return false;
    std::size_t end = FMessage.find_first_of("\r\n", FPos);
    if (end == std::string_view::npos) end = FMessage.size();
    std::string_view line = FMessage.substr(FPos, end - FPos);
    FPos = end;
    // CR LF is skipped as one line end; otherwise the single LF or lone CR is skipped.
    if (FPos < FMessage.size()) FPos += (FMessage.compare(FPos, 2, "\r\n") == 0) ? 2 : 1;

    FParts[0] = !line.empty() && line.front() == '.' ? "." : "";
    FParts[1] = line;
    FParts[2] = "\r\n";
    FPart = 0;
    // The first empty line ends the header.
    if (FInHeader)
        FInHeader = !line.empty();
    else
        ++FBodyWritten;
    return true;
}

bool TMessageLines::Next(std::string& out) {
    std::size_t room = kMessageChunkSize;
    while (room > 0) {
        // FPart equal to 3 means the current line is fully written, so the next line is started.
        if (FPart == std::size(FParts) && !StartLine()) break;
        std::string_view& part = FParts[FPart];
        std::size_t take = std::min(room, part.size());
        out.append(part.data(), take);
        part.remove_prefix(take);
        room -= take;
        if (part.empty()) ++FPart;
    }
    // True exactly when this call appended at least one byte.
    return room < kMessageChunkSize;
}

void WriteMessageLines(std::string_view message, int32_t bodyLines, const std::function<void(std::string_view)>& sink) {
    TMessageLines lines(message, bodyLines);
    std::string piece;
    piece.reserve(kMessageChunkSize);
    while (lines.Next(piece)) {
        sink(piece);
        piece.clear();
    }
}

}  // namespace proxy
