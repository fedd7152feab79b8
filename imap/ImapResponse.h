#pragma once
// What an IMAP server sends (RFC 3501 section 7): the framing of a response (a line, or lines joined by
// literals), its parse into a tagged, untagged or continuation response, and the strings a client writes
// (quoted, or as a literal when quoting cannot carry them).
//
// The parser is strict where a lax one would let a server smuggle one response inside another (a quoted
// string that ends early, a literal whose count is off) and bounded everywhere: a line, a literal and a whole
// response have limits, lists have a depth, and each octet is looked at a bounded number of times.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailConnection.h"

namespace imap {

// Any failure of an IMAP conversation (see platform::TMailError): the connection's own failures are of this
// type, the failures below derive from it.
using TImapError = platform::TMailError;

// A response that breaks IMAP's syntax. The connection cannot be read further.
class TImapSyntaxError : public TImapError {
    using TImapError::TImapError;
};

// A literal, or a whole response, larger than the reader's limit. The rest was not read, so the connection
// is closed as for any other failure.
class TImapTooLarge : public TImapError {
    using TImapError::TImapError;
};

// Lists inside lists that a response may hold: a BODYSTRUCTURE of a message nested a few dozen deep is the
// most a real server sends; the bound keeps a hostile one from taking the stack.
inline constexpr std::size_t kMaxListDepth = 64;
// Octets of one response beyond its largest literal: the lines around it, smaller literals (a header field
// beside the whole message) and the data of a long listing.
inline constexpr std::size_t kMaxResponseExtra = 4 * 1024 * 1024;

// One value of a response: an atom (a number, a flag such as "\Seen", a fetch item such as
// "BODY[HEADER.FIELDS (FROM)]"), a string (quoted or literal, its octets as sent), NIL, or a list.
struct TImapValue {
    enum class TKind { Atom, String, Nil, List };
    TKind Kind = TKind::Nil;
    std::string Text;               // the atom's or string's octets
    std::vector<TImapValue> Items;  // a list's members

    // True for an atom that equals `name`, letters compared without regard to case.
    bool IsAtom(std::string_view name) const;
    // An atom of decimal digits that fits 63 bits; nothing otherwise.
    std::optional<uint64_t> Number() const;
    // A string's octets, or nothing for NIL (and for an atom, which some servers send where a string belongs).
    std::optional<std::string> StringOrNil() const;
};

struct TImapResponse {
    enum class TKind { Untagged, Tagged, Continuation };
    TKind Kind = TKind::Untagged;
    std::string Tag;                 // a tagged response's tag
    std::optional<uint32_t> Number;  // "* 3 EXISTS" gives 3
    // The response's name, upper-cased: a status (OK, NO, BAD, PREAUTH, BYE) or what the data is (CAPABILITY,
    // LIST, SEARCH, EXISTS, EXPUNGE, FETCH, ...).
    std::string Name;
    // A status response's code in brackets: its name upper-cased ("UIDVALIDITY", "COPYUID") and the text
    // after it ("1797488382").
    std::string CodeName, CodeText;
    // A status response's human-readable text, or a continuation's text (a base64 challenge in SASL).
    std::string Text;
    // The data after the name (not for status responses).
    std::vector<TImapValue> Values;

    bool IsStatus() const;
};

// Finds where a response ends in what a connection has received: a line, and when it ends in a literal's
// announcement "{n}" (or "{n+}"), the literal's n octets and the line after it, and so on. Scans each octet
// once over the calls: the framer remembers how far it got.
//
// Not thread-safe; one per connection.
class TImapResponseFramer {
public:
    // `maxLiteral`: the largest literal taken; a response may hold kMaxResponseExtra octets more.
    explicit TImapResponseFramer(std::size_t maxLiteral) : FMaxLiteral(maxLiteral) {}
    void SetMaxLiteral(std::size_t maxLiteral) { FMaxLiteral = maxLiteral; }

    // `received` begins with a response (and holds at least what it held at the last call, maybe more): the
    // length of the whole response when it has all come, else 0 (more must be read). Throws TImapTooLarge for
    // a line longer than platform::kMaxMailLineBytes, a literal beyond the limit or a response beyond its
    // bound, TImapSyntaxError for a literal's count that is no number.
    std::size_t Complete(std::string_view received);
    // Forgets the scan, for the next response (after the caller took the last one).
    void Reset();

private:
    std::size_t FMaxLiteral;
    std::size_t FScanned = 0;       // octets of the response looked at
    std::size_t FLineStart = 0;     // where the line being scanned begins
    std::size_t FLiteralLeft = 0;   // octets of a literal still to come
};

// Parses one whole response as the framer delimits it (its last line end included). Throws TImapSyntaxError.
// Pure and thread-safe.
TImapResponse ParseResponse(std::string_view wire);

// A command as it goes out: its text, cut after each synchronizing literal's announcement, where the client
// must wait for the server's "+" before it sends the rest (RFC 3501 section 7.5). Strings go quoted where
// that can carry them, else as literals: non-synchronizing ("{n+}", RFC 7888) where the server takes them.
class TImapCommandText {
public:
    explicit TImapCommandText(bool literalPlus) : FLiteralPlus(literalPlus) { FParts.emplace_back(); }
    // Appends text as it stands (the tag, the verb, atoms, blanks).
    TImapCommandText& Raw(std::string_view text);
    // Appends `text` as an IMAP string.
    TImapCommandText& String(std::string_view text);
    // The parts, each ended where the server must answer "+" before the next is sent; the last ends with the
    // command's CR LF.
    std::vector<std::string> Parts() const;

private:
    bool FLiteralPlus;
    std::vector<std::string> FParts;
};

// `text` as a quoted string, or nothing when it needs a literal (CR, LF, NUL or 8-bit octets, or longer than a
// quoted string should be).
std::optional<std::string> Quoted(std::string_view text);

// Reads an IMAP sequence set of UIDs ("3", "4:6", "1,3:5") into its numbers, in the order written; "*" and
// sets of more than `maxCount` numbers give nothing, as does anything that is no sequence set.
std::optional<std::vector<uint32_t>> UidsOfSet(std::string_view set, std::size_t maxCount);
// UIDs as a sequence set, runs of consecutive ones joined ("1:3,7").
std::string SetOfUids(const std::vector<uint32_t>& uids);

}  // namespace imap
