#include "imap/ImapResponse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using imap::ParseResponse;
using imap::TImapResponse;
using imap::TImapResponseFramer;
using imap::TImapValue;

// Frames `wire` as it would arrive in pieces of `piece` octets and gives every response found, in order.
std::vector<TImapResponse> FrameAndParse(const std::string& wire, std::size_t piece, std::size_t maxLiteral = 1 << 20) {
    TImapResponseFramer framer(maxLiteral);
    std::vector<TImapResponse> responses;
    std::string received;
    for (std::size_t at = 0; at < wire.size();) {
        received += wire.substr(at, piece);
        at += piece;
        while (std::size_t length = framer.Complete(received)) {
            responses.push_back(ParseResponse(std::string_view(received).substr(0, length)));
            received.erase(0, length);
            framer.Reset();
        }
    }
    EXPECT_EQ(received, "") << "a response was left incomplete";
    return responses;
}

TEST(ImapResponseTest, ReadsWhatServersSend) {
    struct TCase {
        const char* Wire;
        std::function<void(const TImapResponse&)> Check;
    } cases[] = {
        {"* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] Dovecot ready.\r\n",
         [](const TImapResponse& r) {
             EXPECT_EQ(r.Kind, TImapResponse::TKind::Untagged);
             EXPECT_EQ(r.Name, "OK");
             EXPECT_EQ(r.CodeName, "CAPABILITY");
             EXPECT_EQ(r.CodeText, "IMAP4rev1 IDLE LITERAL+");
             EXPECT_EQ(r.Text, "Dovecot ready.");
         }},
        {"V7 no [TRYCREATE] Mailbox doesn't exist: Spam\r\n",
         [](const TImapResponse& r) {
             EXPECT_EQ(r.Kind, TImapResponse::TKind::Tagged);
             EXPECT_EQ(r.Tag, "V7");
             EXPECT_EQ(r.Name, "NO");
             EXPECT_EQ(r.CodeName, "TRYCREATE");
             EXPECT_EQ(r.CodeText, "");
         }},
        {"* OK [COPYUID 1797488383 2:4,7 1:3,9] Moved UIDs.\r\n",
         [](const TImapResponse& r) { EXPECT_EQ(r.CodeText, "1797488383 2:4,7 1:3,9"); }},
        {"* OK [PERMANENTFLAGS (\\Answered \\Seen $Junk \\*)] Flags permitted.\r\n",
         [](const TImapResponse& r) { EXPECT_EQ(r.CodeText, "(\\Answered \\Seen $Junk \\*)"); }},
        {"* 23 EXISTS\r\n",
         [](const TImapResponse& r) {
             EXPECT_EQ(r.Number, 23u);
             EXPECT_EQ(r.Name, "EXISTS");
             EXPECT_TRUE(r.Values.empty());
         }},
        {"+ idling\r\n",
         [](const TImapResponse& r) {
             EXPECT_EQ(r.Kind, TImapResponse::TKind::Continuation);
             EXPECT_EQ(r.Text, "idling");
         }},
        {"+\r\n", [](const TImapResponse& r) { EXPECT_EQ(r.Kind, TImapResponse::TKind::Continuation); }},
        // A blank at the end, as some servers write an empty SEARCH.
        {"* SEARCH \r\n", [](const TImapResponse& r) { EXPECT_TRUE(r.Values.empty()); }},
        {"* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n",
         [](const TImapResponse& r) {
             ASSERT_EQ(r.Values.size(), 3u);
             EXPECT_EQ(r.Values[0].Items.size(), 2u);
             EXPECT_TRUE(r.Values[0].Items[1].IsAtom("\\junk"));
             EXPECT_EQ(r.Values[1].Text, "/");
             EXPECT_TRUE(r.Values[2].IsAtom("Junk"));
         }},
        // A quoted name with escapes, a NIL delimiter.
        {"* LIST () NIL \"say \\\"hi\\\" \\\\ there\"\r\n",
         [](const TImapResponse& r) {
             ASSERT_EQ(r.Values.size(), 3u);
             EXPECT_EQ(r.Values[1].Kind, TImapValue::TKind::Nil);
             EXPECT_EQ(r.Values[2].Text, "say \"hi\" \\ there");
         }},
        // A name as a literal, and an empty literal.
        {"* LIST () \"/\" {9}\r\nodd\r\nname\r\n", [](const TImapResponse& r) { EXPECT_EQ(r.Values[2].Text, "odd\r\nname"); }},
        {"* 1 FETCH (UID 5 BODY[] {0}\r\n)\r\n",
         [](const TImapResponse& r) {
             ASSERT_EQ(r.Values[0].Items.size(), 4u);
             EXPECT_EQ(r.Values[0].Items[3].Kind, TImapValue::TKind::String);
             EXPECT_EQ(r.Values[0].Items[3].Text, "");
         }},
        // A literal whose octets look like the end of the response and like another literal.
        {"* 2 FETCH (UID 9 RFC822.SIZE 44 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (MESSAGE-ID)] {16}\r\n"
         "X: {3}\r\n)\r\n* 1\r\n BODY[] {3+}\r\nabc)\r\n",
         [](const TImapResponse& r) {
             const std::vector<TImapValue>& items = r.Values[0].Items;
             ASSERT_EQ(items.size(), 10u);
             EXPECT_EQ(items[1].Number(), 9u);
             EXPECT_EQ(items[3].Number(), 44u);
             EXPECT_EQ(items[5].Items.size(), 2u);
             EXPECT_EQ(items[6].Text, "BODY[HEADER.FIELDS (MESSAGE-ID)]");
             EXPECT_EQ(items[7].Text, "X: {3}\r\n)\r\n* 1\r\n");
             EXPECT_EQ(items[9].Text, "abc");
         }},
        {"* 3 FETCH (ENVELOPE (\"Tue, 1 Dec 2026 10:00:00 +0000\" NIL ((\"A\" NIL \"a\" \"example.net\")) NIL NIL "
         "NIL NIL NIL NIL \"<id@x>\"))\r\n",
         [](const TImapResponse& r) {
             const TImapValue& envelope = r.Values[0].Items[1];
             ASSERT_EQ(envelope.Items.size(), 10u);
             EXPECT_EQ(envelope.Items[1].Kind, TImapValue::TKind::Nil);
             EXPECT_EQ(envelope.Items[2].Items[0].Items[3].Text, "example.net");
             EXPECT_EQ(envelope.Items[9].Text, "<id@x>");
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Wire);
        // Whole, and in pieces of one octet and of seven: a literal split anywhere reads the same.
        for (std::size_t piece : {std::size_t{100000}, std::size_t{1}, std::size_t{7}}) {
            std::vector<TImapResponse> responses = FrameAndParse(c.Wire, piece);
            ASSERT_EQ(responses.size(), 1u);
            c.Check(responses[0]);
        }
    }
}

TEST(ImapResponseTest, RefusesBrokenSyntax) {
    const char* cases[] = {
        "* LIST (\\Junk \"/\" Junk\r\n",             // a list without its end
        "* LIST () \"/\" \"Junk\r\n",                // a quoted string without its end
        "* LIST () \"/\" \"a\\b\"\r\n",              // a backslash before an ordinary octet
        "* 1 FETCH (BODY[] {5}\r\nabc)\r\n",         // a literal longer than the response holds
        "* 1 FETCH (UID 5))\r\n",                    // more after the data
        "V1 SEARCH 1 2\r\n",                         // a tagged response that is no status
        "* 3 OK hello\r\n",                          // a status with a number
        "* OK [UIDNEXT 4 hello\r\n",                 // a code without its "]"
        "* 99999999999 EXISTS\r\n",                  // a message number beyond 32 bits
        "* 1 FETCH (BODY[HEADER {3}\r\n)\r\n",       // a section without its "]"
        "* LIST () \"/\" a\x01z\r\n",                // a control character in an atom
        "",                                           // nothing
        "*\r\n",                                      // no name
    };
    for (const char* wire : cases) {
        SCOPED_TRACE(wire);
        EXPECT_THROW(ParseResponse(wire), imap::TImapSyntaxError);
    }
    // Lists nested beyond the bound are refused, not followed down the stack.
    std::string deep = "* X " + std::string(imap::kMaxListDepth + 1, '(') + std::string(imap::kMaxListDepth + 1, ')') + "\r\n";
    EXPECT_THROW(ParseResponse(deep), imap::TImapSyntaxError);
    std::string allowed = "* X " + std::string(imap::kMaxListDepth, '(') + std::string(imap::kMaxListDepth, ')') + "\r\n";
    EXPECT_NO_THROW(ParseResponse(allowed));
}

TEST(ImapResponseTest, TheFramerRefusesWhatPassesItsLimits) {
    struct TCase {
        const char* Label;
        std::string Wire;
    } cases[] = {
        {"a line without its end beyond the line limit", "* OK " + std::string(platform::kMaxMailLineBytes, 'a')},
        {"a literal beyond the literal limit", "* 1 FETCH (BODY[] {1025}\r\n"},
        {"a count too long to be a size", "* 1 FETCH (BODY[] {123456789012345678901}\r\n"},
        {"literals that pass the response's bound together",
         [] {
             std::string wire = "* 1 FETCH (";
             for (std::size_t total = 0; total <= 1024 + imap::kMaxResponseExtra; total += 1024)
                 wire += "X {1024}\r\n" + std::string(1024, 'x') + " ";
             return wire;
         }()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TImapResponseFramer framer(1024);
        EXPECT_THROW(
            {
                // Fed in pieces, as a connection reads: the refusal comes as soon as the limit is passed.
                std::size_t found = 0;
                for (std::size_t end = 4096; found == 0 && end < c.Wire.size() + 4096; end += 4096)
                    found = framer.Complete(std::string_view(c.Wire).substr(0, std::min(end, c.Wire.size())));
            },
            imap::TImapTooLarge);
    }
    // A literal at the limit is taken.
    TImapResponseFramer framer(1024);
    const std::string atLimit = "* 1 FETCH (BODY[] {1024}\r\n" + std::string(1024, 'x') + ")\r\n";
    EXPECT_EQ(framer.Complete(atLimit), atLimit.size());
}

TEST(ImapResponseTest, CommandsQuoteOrSendLiterals) {
    struct TCase {
        const char* Text;
        bool LiteralPlus;
        std::vector<std::string> Parts;
    } cases[] = {
        {"INBOX", false, {"A LOGIN \"INBOX\"\r\n"}},
        {"pa\"ss\\word", false, {"A LOGIN \"pa\\\"ss\\\\word\"\r\n"}},
        {"", false, {"A LOGIN \"\"\r\n"}},
        // A line end, or an octet beyond ASCII, goes as a literal: the server's "+" first, or none with LITERAL+.
        {"two\r\nlines", false, {"A LOGIN {10}\r\n", "two\r\nlines\r\n"}},
        {"gr\xc3\xbc\xc3\x9f", true, {"A LOGIN {6+}\r\ngr\xc3\xbc\xc3\x9f\r\n"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        imap::TImapCommandText command(c.LiteralPlus);
        command.Raw("A LOGIN ").String(c.Text);
        EXPECT_EQ(command.Parts(), c.Parts);
    }
}

TEST(ImapResponseTest, UidSetsBothWays) {
    EXPECT_EQ(imap::UidsOfSet("2:4,7,9:8", 100), (std::vector<uint32_t>{2, 3, 4, 7, 8, 9}));
    for (const char* bad : {"", "1,", ",1", "0", "1:*", "a", "1::2", "4294967296"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(imap::UidsOfSet(bad, 100));
    }
    // A set that names more UIDs than the caller takes is refused before it is spelt out.
    EXPECT_FALSE(imap::UidsOfSet("1:4294967295", 1000));
    EXPECT_FALSE(imap::UidsOfSet("1:3,5:6", 4));
    EXPECT_EQ(imap::SetOfUids({1, 2, 3, 7, 9, 10, 4294967295u}), "1:3,7,9:10,4294967295");
    EXPECT_EQ(imap::SetOfUids({}), "");
}

}  // namespace
