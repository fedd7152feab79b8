#pragma once
// The parts of the local POP3 dialogue that need no socket: reading command lines within a fixed bound,
// reading command arguments, and writing a stored message as POP3 sends it (line ends made CR LF, lines
// that begin with "." dot-stuffed, TOP's line limit). Everything here is pure and thread-compatible.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace proxy {

// Max. length of one command line, not counting its CR LF. Longer lines are refused without being held, so a
// broken or hostile client cannot make a connection thread grow without bound.
inline constexpr std::size_t kMaxCommandLine = 1000;

// The command lines of one connection, cut from the bytes as they arrive. Never holds more than
// kMaxCommandLine + 2 bytes.
class TCommandLineBuffer {
public:
    struct TLine {
        std::string Text;       // the line without its line end (CR LF or LF)
        bool Overlong = false;  // the line passed kMaxCommandLine; Text is empty and the rest of it is skipped
    };

    // How many bytes Append may take now. At least 1 whenever Next() has just answered nothing.
    std::size_t Room() const { return kMaxCommandLine + 2 - FBuffer.size(); }
    // REQUIRES: size <= Room().
    void Append(const char* bytes, std::size_t size) { FBuffer.append(bytes, size); }
    // The next whole line, or nothing when more bytes are needed. An overlong line is reported once, as soon
    // as it passes the bound; its remaining bytes up to its line end are dropped as they arrive.
    std::optional<TLine> Next();

private:
    std::string FBuffer;
    bool FSkipping = false;  // inside an overlong line, waiting for its line end
};

// The blanks and control characters at both ends of `text` removed.
std::string_view Trim(std::string_view text);
// The number argument of LIST, RETR, DELE and UIDL: the trimmed text read as an integer; -1 when absent or
// unreadable.
int32_t ParseMessageNumber(std::string_view argument);
// The two numbers of TOP ("n m", separated by blanks); nothing when there are not exactly two integers.
std::optional<std::pair<int32_t, int32_t>> ParseTopArguments(std::string_view argument);

// `pattern` with each "%d" or "%s" replaced, in order, by the next of `values`.
std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> values);

// Max. bytes of one piece of a message as TMessageLines and WriteMessageLines hand it out: a 20 MB message is
// sent in pieces of this size instead of being copied whole.
inline constexpr std::size_t kMessageChunkSize = 64 * 1024;
// All lines of the message text, as TOP with a negative line count and RETR send them.
inline constexpr int32_t kAllLines = -1;

// The lines of a stored message as POP3 sends them, without the final ".", a piece at a time, so that a sender
// converts only as much as its client takes: a line ends at CR LF, LF or CR and is written with CR LF; a line that
// begins with "." gets a second "." in front. With `bodyLines` >= 0 only the header, the empty line after it and
// at most that many further lines are written (a message without an empty line is written whole). Holds a view
// of `message`, which must outlive it. Thread-compatible.
class TMessageLines {
public:
    TMessageLines(std::string_view message, int32_t bodyLines) : FMessage(message), FBodyLines(bodyLines) {}
    // Appends the next piece, exactly kMessageChunkSize bytes unless it is the last, to `out`; false, with nothing
    // appended, once every line is out.
    bool Next(std::string& out);

private:
    // Makes the next line's parts (its stuffing dot, its text, its CR LF) the ones to write; false at the end.
    bool StartLine();

    std::string_view FMessage;
    const int32_t FBodyLines;
    std::size_t FPos = 0;  // where the next line begins in FMessage
    bool FInHeader = true;
    int32_t FBodyWritten = 0;
    std::string_view FParts[3];  // what remains to write of the current line
    std::size_t FPart = 3;       // the first part of FParts not yet written whole
};

// All of TMessageLines's pieces of `message`, in order, to `sink`.
void WriteMessageLines(std::string_view message, int32_t bodyLines, const std::function<void(std::string_view)>& sink);

}  // namespace proxy
