// CheckBlock through the loaded engine: the whitelist, the user's block rules, the global list service and
// the unblock rules, in that order.

#include <gtest/gtest.h>

#include <optional>

#include "EngineFixture.h"
#include "ListServiceServer.h"

namespace enginetest {
namespace {

using BlockDecisionTest = TEngineTest;

// Joe is blocked by a sender rule and the service answers BLOCK to anything it is asked, so a 0
// here can come only from the whitelist. The engine is loaded once and the file is rewritten
// between calls, which shows that each call reads the file anew.
TEST_F(BlockDecisionTest, TheWhitelistWinsOverRulesAndServiceAndIsReadAtEveryCall) {
    // On line, an unlisted message that no rule matches goes to the service, so its BLOCK answer
    // turns every unlisted case into 1.
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    TListServiceServer service("<HTML>BLOCK</HTML>");
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    // Kind 1 is the sender rule, so an unlisted joe is blocked by the rule even before the service
    // is reached.
    ASSERT_EQ(Block({.Sender = "joe@example.com"}, 1), 0);
    const TFacts joe{.Sender = "joe@example.com", .Domain = "example.com"};
    struct TCase {
        const char* Label;
        std::optional<std::string> WhiteList;  // nothing: no file
        TFacts Message;
        // True expects 0. False expects 1, from joe's rule or from the service's BLOCK.
        bool Listed;
    } cases[] = {
        {"the sender's address", "joe@example.com\r\n", joe, true},
        {"the domain covers every sender of it",
         "example.com\r\n",
         {.Sender = "anyone@example.com", .Domain = "example.com"},
         true},
        {"a line in small letters, the address in capitals",
         "joe@example.com",
         {.Sender = "JOE@EXAMPLE.COM", .Domain = "EXAMPLE.COM"},
         true},
        {"a line in capitals, the domain in small letters",
         "EXAMPLE.ORG\r\n",
         {.Sender = "a@example.org", .Domain = "example.org"},
         true},
        {"the second sender text", "friend\r\n", {.Sender = "a@b.c", .From = "Friend", .Domain = "b.c"}, true},
        {"lone CR and lone LF end lines too", "a@x.com\rjoe@example.com\nb@y.com", joe, true},
        {"a last line without a line break", "a@x.com\r\njoe@example.com", joe, true},
        {"an empty line and all facts empty", "someone@else.com\r\n\r\n", {}, true},
        {"an empty line and only the unused second text empty",
         "someone@else.com\r\n\r\nother@else.com",
         {.Sender = "a@b.c", .Domain = "b.c"},
         false},
        {"a sub-domain is not the domain",
         "example.com\r\n",
         {.Sender = "a@mail.example.com", .Domain = "mail.example.com"},
         false},
        {"surrounding spaces are part of the line", " joe@example.com\r\n", joe, false},
        {"no wildcards", "*@example.com\r\n", joe, false},
        {"subject and recipient are not looked up",
         "hello\r\nme@home\r\n",
         {.Sender = "a@b.c", .Domain = "b.c", .Subject = "hello", .Recipient = "me@home"},
         false},
        {"a final line break adds no empty line", "someone@else.com\r\n", {.Sender = "a@b.c", .Domain = "b.c"}, false},
        {"no whitelist file", std::nullopt, joe, false},
        {"an empty file", "", {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // Removing the file first keeps the previous case's whitelist from leaking into "no
        // whitelist file", which writes nothing.
        std::remove((DataDirectory() + "WhiteList.txt").c_str());
        if (c.WhiteList) WriteWhiteList(*c.WhiteList);
        // Taking the count before the call means only this call's requests are compared below.
        std::size_t asked = service.Requests().size();
        EXPECT_EQ(CheckBlock(c.Message), c.Listed ? 0 : 1);
        // A listed message is never sent to the service.
        if (c.Listed) {
            EXPECT_EQ(service.Requests().size(), asked);
        }
    }
}

TEST_F(BlockDecisionTest, LongWhitelistsSplitIntoTheSameLinesWhereverTheBreaksFall) {
    // Lines of every length from 0 to 70 with the three kinds of line end in turn, so that breaks, and the
    // two bytes of CR LF, fall on every offset of the blocks that the file is read in.
    const char* const breaks[] = {"\r\n", "\r", "\n"};
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        std::string line = "l" + std::to_string(i) + "@";
        // resize cuts or pads the text "l<i>@" to i % 71 bytes, padding with 'x' for odd i and 'Y'
        // for even. For example, i = 5 gives "l5@xx", i = 1 gives "l", and i = 0, 71, 142, 213 and
        // 284 give empty lines.
        line.resize(static_cast<std::size_t>(i % 71), i % 2 ? 'x' : 'Y');
        lines.push_back(line);
        text += line + breaks[i % 3];
    }
    // The last line has no break after it, so it is read to the end of the file.
    lines.push_back("last@line.without.break");
    text += lines.back();
    WriteWhiteList(text);
    ASSERT_TRUE(LoadEngine());
    // Every check uses domain "d", and no line holds it. A rule on that domain therefore turns
    // every message the whitelist does not list into 1.
    ASSERT_EQ(Block({.Domain = "d"}, 2), 0);
    // "-" is on no line, so the second sender text cannot match; only Sender decides.
    auto check = [&](const std::string& sender) { return CheckBlock({.Sender = sender, .From = "-", .Domain = "d"}); };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        // Each line is found whole, in other letter case too.
        EXPECT_EQ(check(lines[i]), 0);
        // A one-byte line "l" is skipped because substr(1) would be empty, and the file's empty
        // lines do list an empty sender.
        if (lines[i].size() > 1) {
            // Dropping the first byte, say from "l5@xx" to "5@xx", must not match. Lines are
            // compared whole, not by suffix.
            EXPECT_EQ(check(lines[i].substr(1)), 1);
            EXPECT_EQ(check(lines[i] + "x"), 1);
        }
        // Two lines and the break between them are never one line.
        if (i + 1 < lines.size()) {
            // The joined text holds the very break that was written between the two lines, so a
            // line that ran over a break would list it.
            EXPECT_EQ(check(lines[i] + breaks[i % 3] + lines[i + 1]), 1);
        }
    }
    // A file without empty lines that ends without a line break has no empty line at its end either.
    WriteWhiteList(std::string(100, 'z') + "\r\n" + std::string(100, 'y'));
    // With no empty line in the file, an empty sender gets the domain rule's 1.
    EXPECT_EQ(CheckBlock({.Domain = "d"}), 1);
    // The unbroken last line of 100 'y' is found whole and regardless of case.
    EXPECT_EQ(check(std::string(100, 'Y')), 0);
}

// Every rule is built from the same three facts; the kind code picks which columns are stored and
// compared. Kind 3 acts as sender alone and kind 7 as sender with subject, as the fold cases show.
TEST_F(BlockDecisionTest, EachRuleKindMatchesItsOwnColumnsAsWholeValues) {
    const TFacts joeHi{.Sender = "joe@example.com", .Domain = "example.com", .Subject = "Hi there"};
    struct TCase {
        const char* Label;
        int32_t Code;
        TFacts Rule;
        TFacts Message;
        int16_t Expected;
    } cases[] = {
        {"sender, other letter case", 1, {.Sender = "joe@example.com"}, {.Sender = "JOE@Example.COM"}, 1},
        {"sender, another sender", 1, {.Sender = "joe@example.com"}, {.Sender = "jo@example.com"}, 0},
        {"domain, other letter case", 2, {.Domain = "example.com"}, {.Sender = "x@y.z", .Domain = "EXAMPLE.com"}, 1},
        {"domain, not a sub-domain", 2, {.Domain = "example.com"}, {.Domain = "mail.example.com"}, 0},
        {"subject, whole value", 4, {.Subject = "Cheap pills"}, {.Subject = "CHEAP PILLS"}, 1},
        {"subject, not a subject containing it", 4, {.Subject = "Cheap pills"}, {.Subject = "Cheap pills now"}, 0},
        {"sender and subject", 5, joeHi, {.Sender = "joe@example.com", .Subject = "HI THERE"}, 1},
        {"sender and subject, another subject", 5, joeHi, {.Sender = "joe@example.com", .Subject = "Hello"}, 0},
        {"sender and subject, another sender", 5, joeHi, {.Sender = "ann@example.com", .Subject = "Hi there"}, 0},
        {"domain and subject",
         6,
         joeHi,
         {.Sender = "ann@example.com", .Domain = "example.com", .Subject = "hi there"},
         1},
        {"domain and subject, another subject", 6, joeHi, {.Domain = "example.com", .Subject = "Hello"}, 0},
        {"sender and domain folds to sender", 3, joeHi, {.Sender = "joe@example.com", .Domain = "other.org"}, 1},
        {"sender and domain folds to sender: the domain alone",
         3,
         joeHi,
         {.Sender = "ann@example.com", .Domain = "example.com"},
         0},
        {"all three folds to sender and subject",
         7,
         joeHi,
         {.Sender = "joe@example.com", .Domain = "zz", .Subject = "Hi there"},
         1},
        {"all three folds: domain and subject alone",
         7,
         joeHi,
         {.Sender = "ann@example.com", .Domain = "example.com", .Subject = "Hi there"},
         0},
    };
    ASSERT_TRUE(LoadEngine());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // The block rules are stored, so the previous case's rule would still match here without
        // this delete.
        ExecuteSql("delete from blocklist");
        ASSERT_EQ(Block(c.Rule, c.Code), 0);
        EXPECT_EQ(CheckBlock(c.Message), c.Expected);
    }
}

// Rows are inserted before the engine loads, bypassing Block. Kinds 3 and 7 with all columns set
// never match, because Block stores those kinds folded.
TEST_F(BlockDecisionTest, RowsOfOtherKindsOrWithNullColumnsNeverMatch) {
    // Written by other tools: kinds that Block never stores, and columns left NULL.
    const std::string joe = "JOE@EXAMPLE.COM", domain = "EXAMPLE.COM", subject = "HI";
    for (std::optional<int> kind : std::initializer_list<std::optional<int>>{0, 3, 7, 8, std::nullopt})
        InsertRow("blocklist", {joe, domain, subject, kind});
    // Valid kinds with NULL columns: even a message whose facts are all empty does not match them,
    // so NULL is not treated as empty text.
    for (int kind : {1, 2, 4, 5, 6}) InsertRow("blocklist", {std::nullopt, std::nullopt, std::nullopt, kind});
    ASSERT_TRUE(LoadEngine());
    EXPECT_EQ(CheckBlock({.Sender = joe, .Domain = domain, .Subject = subject}), 0);
    EXPECT_EQ(CheckBlock({}), 0);
}

// A block rule decides off line and on line without asking the service. A virus verdict gives 2
// and a block verdict gives 1. An unblock rule turns either into 0, but it leaves -1 from an
// unreachable service.
TEST_F(BlockDecisionTest, UnblockRulesExceptJunkVerdictsOnly) {
    const TFacts message{.Sender = "joe@example.com", .Domain = "example.com", .Subject = "Offer"};
    struct TCase {
        const char* Label;
        bool Online;
        std::optional<std::string> Answer;  // the service's body; nothing: its port is closed
        bool BlockRule;
        bool UnblockRule;
        int16_t Expected;
        std::size_t Requests;
    } cases[] = {
        {"block rule, off line", false, "<HTML>OK</HTML>", true, false, 1, 0},
        {"block rule, unblocked", false, "<HTML>OK</HTML>", true, true, 0, 0},
        {"block rule, on line: the service is not asked", true, "<HTML>OK</HTML>", true, false, 1, 0},
        {"virus verdict", true, "<HTML>VIRUS</HTML>", false, false, 2, 1},
        {"virus verdict, unblocked", true, "<HTML>VIRUS</HTML>", false, true, 0, 1},
        {"block verdict, unblocked", true, "<HTML>BLOCK</HTML>", false, true, 0, 1},
        {"not listed", true, "<HTML>OK</HTML>", false, true, 0, 1},
        {"service unreachable", true, std::nullopt, false, false, -1, 0},
        {"service unreachable: an unblock rule keeps -1", true, std::nullopt, false, true, -1, 0},
        {"off line, no rule: nothing is sent", false, "<HTML>BLOCK</HTML>", false, false, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        testsupport::TScopedEnv state("VARNOK_CONNECTION_STATE", c.Online ? "online" : "offline");
        // A server is started even for the unreachable cases; it gets no requests there because
        // the URL points at a closed port instead.
        TListServiceServer service(c.Answer.value_or(""));
        std::string baseUrl = c.Answer ? service.BaseUrl() : "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
        ASSERT_TRUE(LoadEngine(baseUrl));
        // Rules are stored, so they survive the reload; this delete keeps each case to its own
        // rules.
        ExecuteSql("delete from blocklist; delete from unblocklist");
        if (c.BlockRule) {
            ASSERT_EQ(Block(message, 1), 0);
        }
        // An unblock rule of another kind than the block rule still excepts it.
        if (c.UnblockRule) {
            ASSERT_EQ(UnBlock(message, 2), 0);
        }
        EXPECT_EQ(CheckBlock(message), c.Expected);
        EXPECT_EQ(service.Requests().size(), c.Requests);
    }
}

// With an empty service address, an on-line message that nothing lists is treated like one the
// service cannot be reached for.
TEST_F(BlockDecisionTest, WithoutAServiceAddressAnUnlistedMessageGivesMinusOne) {
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    ASSERT_TRUE(LoadEngine(""));
    EXPECT_EQ(CheckBlock({.Sender = "joe@example.com", .Domain = "example.com"}), -1);
}

}  // namespace
}  // namespace enginetest
