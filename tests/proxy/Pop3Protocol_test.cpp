/*
 * Unit tests for the POP3 protocol helpers: TCommandLineBuffer cutting socket input into command
 * lines, ParseMessageNumber and ParseTopArguments, FormatText, and WriteMessageLines, which sends
 * a message line by line in chunks of at most kMessageChunkSize. The buffer is driven as a socket
 * loop would drive it: drain every complete line with Next, then Append no more than Room() bytes,
 * and repeat until the input is used up.
 */
#include "proxy/Pop3Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using proxy::kMaxCommandLine;
using proxy::TCommandLineBuffer;

// Feeds `input` through a buffer in pieces of at most `piece` bytes, as the socket gives them, and writes
// every line it yields as its text, or "<overlong>".
std::vector<std::string> Lines(const std::string& input, std::size_t piece) {
    TCommandLineBuffer buffer;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        // Lines are drained before each append. The return comes only after a final drain, so the
        // lines of the last piece are counted.
        while (std::optional<TCommandLineBuffer::TLine> line = buffer.Next())
            lines.push_back(line->Overlong ? "<overlong>" : line->Text);
        if (pos == input.size()) return lines;
        // Room() caps each append. An overlong line must be discarded as it comes, so room is
        // above zero after draining, which the next line checks.
        std::size_t take = std::min({piece, buffer.Room(), input.size() - pos});
        EXPECT_GT(take, 0u);
        buffer.Append(input.data() + pos, take);
        pos += take;
    }
}

TEST(CommandLineBufferTest, CutsLinesAtTheirEndsAndRefusesLongOnesWithoutHoldingThem) {
    // A line of exactly kMaxCommandLine octets, not counting its line end, is accepted. One more
    // octet makes it overlong.
    const std::string longest(kMaxCommandLine, 'x');
    const std::string tooLong(kMaxCommandLine + 1, 'y');
    struct TCase {
        const char* Name;
        std::string Input;
        std::vector<std::string> Lines;
    } cases[] = {
        {"CR LF and bare LF", "USER a\r\nPASS b\nNOOP\r\n", {"USER a", "PASS b", "NOOP"}},
        {"an unfinished line waits", "NOOP\r\nSTA", {"NOOP"}},
        {"a blank line and binary bytes",
         std::string("\r\n\x01\xff\x00Z\r\n", 8),
         {"", std::string("\x01\xff\x00Z", 4)}},
        {"the longest permitted line", longest + "\r\nNOOP\r\n", {longest, "NOOP"}},
        {"one octet too many with LF", tooLong + "\nNOOP\n", {"<overlong>", "NOOP"}},
        {"one octet too many with CR LF", tooLong + "\r\nNOOP\r\n", {"<overlong>", "NOOP"}},
        {"a megabyte without a line end", std::string(1 << 20, 'z'), {"<overlong>"}},
        {"a megabyte, then its line end", std::string(1 << 20, 'z') + "\r\nQUIT\r\n", {"<overlong>", "QUIT"}},
    };
    // The megabyte without a line end still yields <overlong> before any line end arrives. The
    // megabyte followed by its line end yields it only once: the rest of the long line, up to its
    // end, is dropped, not held.
    for (const TCase& c : cases) {
        // Pieces of 1 octet split CR from LF across appends, so a line end cut in two must still
        // end a single line.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)})
            EXPECT_EQ(Lines(c.Input, piece), c.Lines) << c.Name << ", pieces of " << piece;
    }
}

TEST(ArgumentTest, NumbersAreTrimmedAndAnythingElseCountsAsMinusOne) {
    struct TCase {
        const char* Argument;
        int32_t Number;
    } cases[] = {{"1", 1},  {"  12 ", 12}, {"+3", 3},  {"-4", -4},         {"", -1},
                 {"x", -1}, {"1 2", -1},   {"1x", -1}, {"99999999999", -1}};
    // Spaces around the number are trimmed and a sign is accepted, so "-4" gives -4. Empty text,
    // trailing junk, two numbers or a value beyond int32_t give -1.
    for (const TCase& c : cases) EXPECT_EQ(proxy::ParseMessageNumber(c.Argument), c.Number) << c.Argument;

    // TOP takes exactly two integers separated by any run of spaces. A negative line count is
    // passed through, while a missing, extra or non-numeric argument gives nullopt.
    EXPECT_EQ(proxy::ParseTopArguments("1 0"), std::make_pair(1, 0));
    EXPECT_EQ(proxy::ParseTopArguments(" 2   -1 "), std::make_pair(2, -1));
    for (const char* bad : {"", "1", "x 1", "1 x", "1 2 3"})
        EXPECT_EQ(proxy::ParseTopArguments(bad), std::nullopt) << bad;
}

TEST(FormatTextTest, FillsThePlaceholdersInOrder) {
    // %d and %s both take the next string of the list, in order.
    EXPECT_EQ(proxy::FormatText("+OK %d messages (%d octets)", {"2", "70000"}), "+OK 2 messages (70000 octets)");
    EXPECT_EQ(proxy::FormatText("Command Not Handled: %s", {"APOP"}), "Command Not Handled: APOP");
}

std::string Written(std::string_view message, int32_t bodyLines) {
    std::string out;
    // Each chunk must fit kMessageChunkSize, and the chunks joined must equal the expected text.
    proxy::WriteMessageLines(message, bodyLines, [&out](std::string_view chunk) {
        EXPECT_LE(chunk.size(), proxy::kMessageChunkSize);
        out += chunk;
    });
    return out;
}

TEST(WriteMessageLinesTest, SendsEveryLineWithCrLfAndDotStuffing) {
    struct TCase {
        const char* Name;
        std::string Message;
        int32_t BodyLines;
        std::string Sent;
    } cases[] = {
        {"CR LF kept", "A: 1\r\n\r\nbody\r\n", proxy::kAllLines, "A: 1\r\n\r\nbody\r\n"},
        {"LF and CR become CR LF", "A: 1\n\rbody\rend", proxy::kAllLines, "A: 1\r\n\r\nbody\r\nend\r\n"},
        {"a lone dot and dotted lines are stuffed", "A: 1\r\n\r\n.\r\n..x\r\n.y\r\nz.\r\n", proxy::kAllLines,
         "A: 1\r\n\r\n..\r\n...x\r\n..y\r\nz.\r\n"},
        {"blank lines inside the body stay", "A\r\n\r\n\r\nb\r\n\r\n", proxy::kAllLines, "A\r\n\r\n\r\nb\r\n\r\n"},
        {"empty message", "", proxy::kAllLines, ""},
        {"TOP 0: header and blank line", "A: 1\r\nB: 2\r\n\r\nx\r\ny\r\n", 0, "A: 1\r\nB: 2\r\n\r\n"},
        {"TOP 1", "A: 1\r\n\r\nx\r\ny\r\n", 1, "A: 1\r\n\r\nx\r\n"},
        {"TOP beyond the end", "A: 1\r\n\r\nx\r\n", 5, "A: 1\r\n\r\nx\r\n"},
        {"TOP counts blank body lines", "A\r\n\r\n\r\nx\r\n", 1, "A\r\n\r\n\r\n"},
        {"TOP of a message without a blank line", "A: 1\r\nB: 2\r\n", 0, "A: 1\r\nB: 2\r\n"},
        {"a dotted header line is stuffed under TOP too", ".A\r\n\r\nx\r\n", 0, "..A\r\n\r\n"},
    };
    // Bare LF and bare CR each become CR LF, a last line without an end gets one, and an empty
    // message sends nothing. Under TOP n the header and its blank line always go out, then n body
    // lines, blank ones counted. A dot at a line start is doubled in header and body alike.
    for (const TCase& c : cases) EXPECT_EQ(Written(c.Message, c.BodyLines), c.Sent) << c.Name;
}

TEST(WriteMessageLinesTest, ALargeMessageGoesOutInBoundedPiecesThatJoinUpExactly) {
    std::string message = "Subject: big\r\n\r\n";
    std::string expected = message;
    for (int i = 0; i < 40000; ++i) {
        // Every fifth line starts with a dot, so stuffing changes the size: line ".0" followed by
        // twenty q goes out as "..0" followed by twenty q, then CR LF.
        std::string line = (i % 5 == 0 ? "." : "") + std::to_string(i) + std::string(20, 'q');
        message += line + "\n";
        expected += (line[0] == '.' ? "." : "") + line + "\r\n";
    }
    int pieces = 0;
    std::string out;
    proxy::WriteMessageLines(message, proxy::kAllLines, [&](std::string_view chunk) {
        ++pieces;
        EXPECT_LE(chunk.size(), proxy::kMessageChunkSize);
        out += chunk;
    });
    EXPECT_EQ(out, expected);
    // The piece count is the ceiling of the sent size over kMessageChunkSize, so every chunk but
    // the last is full: a text of 2 * kMessageChunkSize + 1 octets must come as 3 pieces.
    EXPECT_EQ(pieces, static_cast<int>((expected.size() + proxy::kMessageChunkSize - 1) / proxy::kMessageChunkSize));
}

}  // namespace
