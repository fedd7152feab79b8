/*
 * Finds where each server response ends, parses it into a TImapResponse, and builds command text
 * and UID sets for the client. TImapResponseFramer::Complete is called repeatedly on the growing
 * received bytes. Its state (FScanned, FLineStart, FLiteralLeft) carries over between calls, so
 * bytes already seen are not scanned again, and it bounds every line, literal and whole response.
 * Once Complete gives a length, ParseResponse reads exactly those bytes with TParser, left to
 * right, with no backtracking. TImapCommandText gathers a command's text in parts. UidsOfSet and
 * SetOfUids convert between IMAP sequence sets and lists of UIDs.
 */
#include "imap/ImapResponse.h"

#include <algorithm>

#include "platform/Text.h"

namespace imap {

namespace {

// A quoted string longer than this goes as a literal: servers take long lines badly, literals well.
constexpr std::size_t kMaxQuotedOctets = 1024;
// Digits of a literal's count: more than enough for any size a limit lets through.
constexpr std::size_t kMaxCountDigits = 19;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only bytes below 0x20 and DEL count as controls, so UTF-8 octets (0x80 and above) pass through
// words and atoms.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The offending text goes through platform::PeerText before it joins the message.
[[noreturn]] void SyntaxError(const std::string& what, std::string_view near) {
    throw TImapSyntaxError("the server's response breaks IMAP's syntax (" + what + "): " + platform::PeerText(near));
}

// The digit cap keeps the sum inside uint64_t: 19 digits reach at most 9,999,999,999,999,999,999,
// below 2^64. Empty text, too many digits or any non-digit gives nullopt.
std::optional<uint64_t> DecimalOf(std::string_view digits, std::size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits || !std::all_of(digits.begin(), digits.end(), IsDigit))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// Reads one whole response left to right; every step moves forward.
class TParser {
public:
    // Keeps only a view, so the wire text must outlive the parser.
    explicit TParser(std::string_view wire) : FWire(wire) {}

    // Example: "a1 OK [READ-WRITE] done\r\n" gives Kind Tagged, Tag "a1", Name "OK", CodeName
    // "READ-WRITE" and Text "done". A line starting "+" is a continuation, "*" is untagged, and
    // anything else is tagged.
    TImapResponse Response() {
        TImapResponse response;
        if (Peek() == '+') {
            ++FAt;
            if (Peek() == ' ') ++FAt;
            response.Kind = TImapResponse::TKind::Continuation;
            response.Text = std::string(RestOfLine());
            return response;
        }
        if (Peek() == '*') {
            ++FAt;
        } else {
            response.Kind = TImapResponse::TKind::Tagged;
            response.Tag = Word("a tag");
            if (response.Tag.find('+') != std::string::npos) SyntaxError("a tag with \"+\"", response.Tag);
        }
        Space();
        if (IsDigit(Peek())) {
            // Up to 10 digits are read into 64 bits, then checked against UINT32_MAX. So "* 23
            // EXISTS" gives Number 23, while "4294967296" fails instead of wrapping.
            auto number = DecimalOf(Word("a number"), 10);
            if (!number || *number > UINT32_MAX) SyntaxError("a message number out of range", FWire);
            response.Number = static_cast<uint32_t>(*number);
            Space();
        }
        // Upper-cased here, so IsStatus and callers compare names exactly.
        response.Name = platform::UpperAscii(Word("a response name"));
        if (response.IsStatus()) {
            if (response.Number) SyntaxError("a status with a number", FWire);
            StatusText(response);
            return response;
        }
        // A tagged line may only be a status (OK, NO, BAD, ...), never data.
        if (response.Kind == TImapResponse::TKind::Tagged) SyntaxError("a tagged response that is no status", FWire);
        while (!AtLineEnd()) {
            Space();
            // A blank before the line end is taken: some servers end "* SEARCH " so.
            if (AtLineEnd()) break;
            // Each top-level value starts at depth 0; lists count depth upward from there.
            response.Values.push_back(Value(0));
        }
        End();
        return response;
    }

private:
    char Peek() const { return FAt < FWire.size() ? FWire[FAt] : '\0'; }
    bool AtLineEnd() const { return FAt >= FWire.size() || FWire[FAt] == '\r' || FWire[FAt] == '\n'; }

    void Space() {
        if (Peek() != ' ') SyntaxError("a blank expected", FWire.substr(FAt));
        ++FAt;
    }

    // The end of the response: its last line end, and nothing after it.
    void End() {
        // Accepts CRLF or a bare LF, and only if nothing follows it.
        if (FWire.substr(FAt) != "\r\n" && FWire.substr(FAt) != "\n")
            SyntaxError("more after the response's end", FWire.substr(FAt));
        FAt = FWire.size();
    }

    // The text up to the response's end (which must be the last line: no literal in free text).
    std::string_view RestOfLine() {
        // The first CR or LF must be the final line end, because End refuses anything after it. A
        // literal inside free text therefore fails.
        std::size_t end = FWire.find_first_of("\r\n", FAt);
        if (end == std::string_view::npos) SyntaxError("no line end", FWire);
        std::string_view text = FWire.substr(FAt, end - FAt);
        FAt = end;
        End();
        return text;
    }

    // Octets up to a blank or the line end, none of them a control.
    std::string Word(const char* what) {
        // Stops at a blank or the line end; an empty word is refused with `what` in the message.
        std::size_t start = FAt;
        while (!AtLineEnd() && Peek() != ' ') {
            if (IsControl(Peek())) SyntaxError("a control character", FWire.substr(start));
            ++FAt;
        }
        if (FAt == start) SyntaxError(std::string(what) + " expected", FWire.substr(start));
        return std::string(FWire.substr(start, FAt - start));
    }

    // After a status name: an optional response code in brackets, then the text.
    void StatusText(TImapResponse& response) {
        // A status with no text at all, such as "a1 OK\r\n", is taken with empty Text.
        if (AtLineEnd()) {
            End();
            return;
        }
        Space();
        if (Peek() == '[') {
            ++FAt;
            std::size_t start = FAt;
            while (!AtLineEnd() && Peek() != ' ' && Peek() != ']') ++FAt;
            // Example: "* OK [UIDVALIDITY 3857529045] UIDs valid" gives CodeName "UIDVALIDITY",
            // CodeText "3857529045" and Text "UIDs valid".
            response.CodeName = platform::UpperAscii(FWire.substr(start, FAt - start));
            if (response.CodeName.empty()) SyntaxError("an empty response code", FWire);
            if (Peek() == ' ') {
                start = ++FAt;
                while (!AtLineEnd() && Peek() != ']') ++FAt;
                response.CodeText = std::string(FWire.substr(start, FAt - start));
            }
            if (Peek() != ']') SyntaxError("a response code without its \"]\"", FWire);
            ++FAt;
            // The blank after "]" is optional, so "[ALERT]text" also parses.
            if (Peek() == ' ') ++FAt;
        }
        response.Text = std::string(RestOfLine());
    }

    TImapValue Value(std::size_t depth) {
        TImapValue value;
        const char c = Peek();
        if (c == '(') {
            // Refusing a list at kMaxListDepth bounds the recursion however deeply the server
            // nests parentheses.
            if (depth == kMaxListDepth) SyntaxError("lists nested too deep", FWire.substr(FAt));
            ++FAt;
            value.Kind = TImapValue::TKind::List;
            while (Peek() != ')') {
                // Items are separated by exactly one blank and the first has none, so "()" gives
                // an empty list and "(a  b)" fails.
                if (!value.Items.empty()) Space();
                if (AtLineEnd()) SyntaxError("a list without its \")\"", FWire);
                value.Items.push_back(Value(depth + 1));
            }
            ++FAt;
        } else if (c == '"') {
            value.Kind = TImapValue::TKind::String;
            value.Text = QuotedString();
        } else if (c == '{' || (c == '~' && FAt + 1 < FWire.size() && FWire[FAt + 1] == '{')) {
            value.Kind = TImapValue::TKind::String;
            value.Text = Literal();
        } else {
            value.Text = Atom();
            // NIL is matched without regard to case and keeps empty Text, so StringOrNil can tell
            // it from the atom text.
            value.Kind = platform::EqualsNoCase(value.Text, "NIL") ? TImapValue::TKind::Nil : TImapValue::TKind::Atom;
            if (value.Kind == TImapValue::TKind::Nil) value.Text.clear();
        }
        return value;
    }

    std::string QuotedString() {
        ++FAt;
        std::string text;
        for (;;) {
            if (AtLineEnd()) SyntaxError("a quoted string without its end", FWire);
            char c = FWire[FAt++];
            if (c == '"') return text;
            if (c == '\0') SyntaxError("a NUL in a quoted string", FWire);
            if (c == '\\') {
                c = Peek();
                if (c != '"' && c != '\\') SyntaxError("a backslash before neither \" nor \\", FWire);
                ++FAt;
            }
            text += c;
        }
    }

    // Example: "{5}\r\nhello" gives "hello"; "{5+}" is accepted the same way.
    std::string Literal() {
        if (Peek() == '~') ++FAt;  // a literal8 (RFC 3516) carries any octets; it reads the same
        std::size_t start = ++FAt;
        while (IsDigit(Peek())) ++FAt;
        auto count = DecimalOf(FWire.substr(start, FAt - start), kMaxCountDigits);
        if (!count) SyntaxError("a literal without its count", FWire);
        if (Peek() == '+') ++FAt;
        if (Peek() != '}') SyntaxError("a literal's count without its \"}\"", FWire);
        ++FAt;
        if (Peek() == '\r') ++FAt;
        if (Peek() != '\n') SyntaxError("a literal's count not at the line end", FWire);
        ++FAt;
        // FAt is at most the size here, so the subtraction cannot wrap, and the read stays inside
        // the response.
        if (*count > FWire.size() - FAt) SyntaxError("a literal longer than the response", FWire);
        std::string text(FWire.substr(FAt, *count));
        FAt += *count;
        return text;
    }

    // An atom, or a fetch item whose name holds a section in brackets ("BODY[HEADER.FIELDS (FROM)]<0>").
    std::string Atom() {
        std::size_t start = FAt;
        while (!AtLineEnd()) {
            const char c = Peek();
            // Skipping to the "]" in one step keeps the blanks and parentheses of "HEADER.FIELDS
            // (FROM)" inside the atom. A trailing "<0>" then continues as ordinary atom octets.
            if (c == '[') {
                // The section ends on the same line; the scan to its "]" is not repeated.
                std::size_t close = FWire.find(']', FAt);
                if (close == std::string_view::npos ||
                    FWire.substr(FAt, close - FAt).find_first_of("\r\n") != std::string_view::npos)
                    SyntaxError("a section without its \"]\"", FWire.substr(start));
                FAt = close + 1;
                continue;
            }
            if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == ']') break;
            if (IsControl(c)) SyntaxError("a control character", FWire.substr(start));
            ++FAt;
        }
        if (FAt == start) SyntaxError("a value expected", FWire.substr(start));
        return std::string(FWire.substr(start, FAt - start));
    }

    std::string_view FWire;
    std::size_t FAt = 0;
};

}  // namespace

bool TImapValue::IsAtom(std::string_view name) const {
    return Kind == TKind::Atom && platform::EqualsNoCase(Text, name);
}

// Only atoms count; a quoted "5" is not a number. Values above INT64_MAX give nullopt.
std::optional<uint64_t> TImapValue::Number() const {
    if (Kind != TKind::Atom) return std::nullopt;
    auto value = DecimalOf(Text, 19);
    if (!value || *value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value;
}

std::optional<std::string> TImapValue::StringOrNil() const {
    if (Kind == TKind::Nil || Kind == TKind::List) return std::nullopt;
    return Text;
}

bool TImapResponse::IsStatus() const {
    return Name == "OK" || Name == "NO" || Name == "BAD" || Name == "PREAUTH" || Name == "BYE";
}

// Gives 0 while the response is incomplete, else its length in octets. Example: "* 1 FETCH (BODY[]
// {5}\r\nhello)\r\n" is 31 octets. The first line ends with "{5}", so 5 octets are skipped before
// looking for the next line end. With only 25 octets received, 2 are counted and FLiteralLeft
// becomes 3.
std::size_t TImapResponseFramer::Complete(std::string_view received) {
    // The whole response may hold one largest literal plus kMaxResponseExtra of other text.
    const std::size_t maxResponse = FMaxLiteral + kMaxResponseExtra;
    for (;;) {
        if (FLiteralLeft > 0) {
            const std::size_t available = received.size() - FScanned;
            if (available < FLiteralLeft) {
                FScanned = received.size();
                FLiteralLeft -= available;
                return 0;
            }
            FScanned += FLiteralLeft;
            FLiteralLeft = 0;
            FLineStart = FScanned;
        }
        const std::size_t end = received.find('\n', FScanned);
        // FLineStart moves past each literal, so literal octets never count toward a line's
        // length.
        const std::size_t lineLength = (end == std::string_view::npos ? received.size() : end) - FLineStart;
        // This is checked before the line end arrives too, so an endless line fails as soon as it
        // passes the limit.
        if (lineLength > platform::kMaxMailLineBytes) throw TImapTooLarge("a line of the server's response is too long");
        if (end == std::string_view::npos) {
            FScanned = received.size();
            if (FScanned > maxResponse) throw TImapTooLarge("the server's response is too large");
            return 0;
        }
        FScanned = end + 1;
        // Does the line end by announcing a literal: "{n}" or "{n+}" right before its line end?
        std::string_view line = received.substr(FLineStart, end - FLineStart);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.ends_with('}')) {
            line.remove_suffix(1);
            if (line.ends_with('+')) line.remove_suffix(1);
            std::size_t open = line.find_last_not_of("0123456789");
            // "open + 1 < line.size()" demands at least one digit. A line that is all digits (open
            // == npos) announces no literal.
            if (open != std::string_view::npos && line[open] == '{' && open + 1 < line.size()) {
                auto count = DecimalOf(line.substr(open + 1), kMaxCountDigits);
                if (!count) throw TImapTooLarge("a literal of the server's response is too large");
                if (*count > FMaxLiteral)
                    throw TImapTooLarge("a literal of the server's response is larger than " +
                                        std::to_string(FMaxLiteral) + " octets");
                // Checked before any literal octet arrives, so a large count fails at once.
                if (FScanned + *count > maxResponse) throw TImapTooLarge("the server's response is too large");
                FLiteralLeft = static_cast<std::size_t>(*count);
                FLineStart = FScanned;
                continue;
            }
        }
        // A line end with no literal announced ends the response.
        return FScanned;
    }
}

void TImapResponseFramer::Reset() {
    FScanned = 0;
    FLineStart = 0;
    FLiteralLeft = 0;
}

TImapResponse ParseResponse(std::string_view wire) { return TParser(wire).Response(); }

// Refuses text over 1024 octets, or holding NUL, CR, LF or a non-ASCII octet; String then sends a
// literal instead. Example: a"b becomes "a\"b".
std::optional<std::string> Quoted(std::string_view text) {
    if (text.size() > kMaxQuotedOctets) return std::nullopt;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\0' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// Appends to the last part; parts other than the last end with a literal's announcement.
TImapCommandText& TImapCommandText::Raw(std::string_view text) {
    FParts.back() += text;
    return *this;
}

TImapCommandText& TImapCommandText::String(std::string_view text) {
    if (auto quoted = Quoted(text)) return Raw(*quoted);
    // With FLiteralPlus set, "{n+}" lets the octets follow in the same part. Otherwise the "{n}"
    // announcement ends this part and the text opens the next one, since IMAP has the server
    // answer a synchronizing literal with a continuation before its octets.
    if (FLiteralPlus) {
        Raw("{" + std::to_string(text.size()) + "+}\r\n");
        return Raw(text);
    }
    Raw("{" + std::to_string(text.size()) + "}\r\n");
    FParts.emplace_back(text);
    return *this;
}

std::vector<std::string> TImapCommandText::Parts() const {
    std::vector<std::string> parts = FParts;
    // Only the last part gets the command's CRLF; each earlier part already ends with "{n}\r\n".
    parts.back() += "\r\n";
    return parts;
}

// Example: "3:1,7" gives [1, 2, 3, 7], as ranges may run either way. A zero, a "*", an empty item
// ("1,,2" or a trailing comma) or going over maxCount gives nullopt.
std::optional<std::vector<uint32_t>> UidsOfSet(std::string_view set, std::size_t maxCount) {
    std::vector<uint32_t> uids;
    auto uid = [](std::string_view digits) -> std::optional<uint32_t> {
        auto value = DecimalOf(digits, 10);
        if (!value || *value == 0 || *value > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(*value);
    };
    if (set.empty()) return std::nullopt;
    for (std::size_t start = 0; start <= set.size();) {
        std::size_t comma = std::min(set.find(',', start), set.size());
        std::string_view item = set.substr(start, comma - start);
        start = comma + 1;
        std::size_t colon = item.find(':');
        auto first = uid(item.substr(0, colon));
        auto last = colon == std::string_view::npos ? first : uid(item.substr(colon + 1));
        if (!first || !last) return std::nullopt;
        const uint32_t low = std::min(*first, *last), high = std::max(*first, *last);
        // Compares the range's span with the room left, instead of its count, so 1:4294967295
        // cannot overflow. Example: maxCount 10 with 8 UIDs taken lets 5:6 in and refuses 5:7;
        // maxCount 0 refuses everything.
        if (high - low >= maxCount - std::min(uids.size(), maxCount)) return std::nullopt;
        // Breaking at high instead of testing n <= high keeps n from wrapping when high is
        // UINT32_MAX.
        for (uint32_t n = low;; ++n) {
            uids.push_back(n);
            if (n == high) break;
        }
    }
    return uids;
}

// Runs of consecutive UIDs collapse into ranges: [1, 2, 3, 7, 9, 10] gives "1:3,7,9:10". The order
// given is kept, and an empty list gives "".
std::string SetOfUids(const std::vector<uint32_t>& uids) {
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j] != UINT32_MAX && uids[j + 1] == uids[j] + 1) ++j;
        set += (set.empty() ? "" : ",") + std::to_string(uids[i]);
        if (j > i) set += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

}  // namespace imap
