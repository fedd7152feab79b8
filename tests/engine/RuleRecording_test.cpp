// Block and UnBlock recording rules in the user's own lists.

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "ListServiceServer.h"

namespace enginetest {
namespace {

using RuleRecordingTest = TEngineTest;

// The one message that every case records rules from. Its sender and subject are in mixed case, so
// the stored rows show the capitalising. From and Recipient are filled, but no stored row holds
// them.
const TFacts kMessage{.Sender = "Joe@Example.com",
                      .From = "Joe Sender",
                      .Domain = "example.com",
                      .Subject = "Cheap pills",
                      .Recipient = "me@home"};

// Each code is recorded alone into an emptied pair of tables. Codes 3 and 7 come back as 1 and 5
// with the domain left empty. Code 0 answers 0 and writes nothing. Codes 8, -1 and 0x10001 answer
// 1 and write nothing; the low 16 bits of 0x10001 are 1, so it is refused like the others. Every
// row that is kept holds the sender, the domain and the subject, whatever the kind compares.
TEST_F(RuleRecordingTest, TheKindIsFoldedAndEveryRowCarriesAllThreeTextsInCapitals) {
    ASSERT_TRUE(LoadEngine());
    const std::string joe = "JOE@EXAMPLE.COM", domain = "EXAMPLE.COM", subject = "CHEAP PILLS";
    struct TCase {
        int32_t Code;
        int16_t Expected;
        std::vector<TRuleRow> Rows;
    } cases[] = {
        {0, 0, {}},
        {1, 0, {{joe, domain, subject, 1}}},
        {2, 0, {{joe, domain, subject, 2}}},
        {3, 0, {{joe, "", subject, 1}}},
        {4, 0, {{joe, domain, subject, 4}}},
        {5, 0, {{joe, domain, subject, 5}}},
        {6, 0, {{joe, domain, subject, 6}}},
        {7, 0, {{joe, "", subject, 5}}},
        {8, 1, {}},
        {-1, 1, {}},
        {0x10001, 1, {}},
    };
    for (const char* table : {"blocklist", "unblocklist"}) {
        bool block = std::string(table) == "blocklist";
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(table) + " code " + std::to_string(c.Code));
            // Both tables are emptied first, so a row left by the previous case cannot be taken
            // for a duplicate.
            ExecuteSql("delete from blocklist; delete from unblocklist");
            EXPECT_EQ(block ? Block(kMessage, c.Code) : UnBlock(kMessage, c.Code), c.Expected);
            EXPECT_EQ(Rows(table), c.Rows);
            // Block writes only blocklist and UnBlock only unblocklist, so the other table must
            // stay empty.
            EXPECT_TRUE(Rows(block ? "unblocklist" : "blocklist").empty());
        }
    }
}

// A second record of an equal rule answers 1 and adds no row. Kind 1 compares the sender, 2 the
// domain, 4 the subject, 5 the sender and subject, and 6 the domain and subject, all in capitals.
// Codes 3 and 7 are compared after folding to 1 and 5. Rules of different kinds never count as
// equal.
TEST_F(RuleRecordingTest, AnEqualRuleOfTheSameKindIsRefused) {
    ASSERT_TRUE(LoadEngine());
    struct TCase {
        const char* Label;
        TFacts First;
        int32_t FirstCode;
        TFacts Second;
        int32_t SecondCode;
        int16_t Expected;
    } cases[] = {
        {"the same rule twice", kMessage, 1, kMessage, 1, 1},
        {"a subject in capitals", {.Subject = "cheap pills"}, 4, {.Subject = "CHEAP PILLS"}, 4, 1},
        {"only the compared columns count", kMessage, 1, {.Sender = "joe@example.com", .Subject = "other"}, 1, 1},
        {"a domain rule, another sender", kMessage, 2, {.Sender = "ann@x", .Domain = "EXAMPLE.COM"}, 2, 1},
        {"sender and domain equals the sender rule", kMessage, 1, kMessage, 3, 1},
        {"all three equals sender and subject", kMessage, 5, kMessage, 7, 1},
        {"a sender rule beside a sender-and-subject rule", kMessage, 5, kMessage, 1, 0},
        {"sender-and-subject, another subject", kMessage, 5, {.Sender = "joe@example.com", .Subject = "x"}, 5, 0},
        {"domain-and-subject beside a domain rule", kMessage, 2, kMessage, 6, 0},
    };
    for (bool block : {true, false}) {
        const char* table = block ? "blocklist" : "unblocklist";
        auto record = [&](const TFacts& facts, int32_t code) {
            return block ? Block(facts, code) : UnBlock(facts, code);
        };
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(table) + ": " + c.Label);
            ExecuteSql("delete from blocklist; delete from unblocklist");
            ASSERT_EQ(record(c.First, c.FirstCode), 0);
            EXPECT_EQ(record(c.Second, c.SecondCode), c.Expected);
            // One row when the second record was refused, two when it was taken.
            EXPECT_EQ(Rows(table).size(), c.Expected == 1 ? 1u : 2u);
        }
    }
    // The two lists are apart: a block rule is no duplicate of an unblock rule.
    ExecuteSql("delete from blocklist; delete from unblocklist");
    EXPECT_EQ(Block(kMessage, 1), 0);
    EXPECT_EQ(UnBlock(kMessage, 1), 0);
}

TEST_F(RuleRecordingTest, TextsLongerThanTheirColumnsAreComparedAsTheTableKeepsThem) {
    ASSERT_TRUE(LoadEngine());
    // The tables keep 80 characters of a sender or domain and 250 of a subject.
    const std::string sender = std::string(110, 'x') + "@long.example";  // 123 characters
    // A sender of "a@" plus this domain is 100 characters. The table keeps its first 80: "A@" and
    // 78 D's, as the second case expects.
    const std::string domain = std::string(90, 'd') + ".example";        // 98
    const std::string subject = std::string(300, 's');                   // 255 as the caller passes it
    std::string wideLetters;  // 127 letters of two bytes: 254 bytes, but only 127 characters
    for (int i = 0; i < 127; ++i) wideLetters += "\xC3\x89";
    // The first 80 of the 110 x's, in capitals. Nothing of "@long.example" survives in the kept
    // sender.
    const std::string cutSender(80, 'X'), cutDomain(80, 'D');
    struct TCase {
        const char* Label;
        TFacts Message;
        int32_t Code;
        TRuleRow Stored;  // the row as the table keeps it
    } cases[] = {
        {"a 123-character sender", {.Sender = sender, .Domain = "long.example"}, 1, {cutSender, "LONG.EXAMPLE", "", 1}},
        {"a 98-character domain",
         {.Sender = "a@" + domain, .Domain = domain},
         2,
         {"A@" + std::string(78, 'D'), cutDomain, "", 2}},
        {"a 300-character subject", {.Subject = subject}, 4, {"", "", std::string(250, 'S'), 4}},
        {"a long sender and a long subject",
         {.Sender = sender, .Subject = subject},
         5,
         {cutSender, "", std::string(250, 'S'), 5}},
        {"a long domain and a long subject",
         {.Domain = domain, .Subject = subject},
         6,
         {"", cutDomain, std::string(250, 'S'), 6}},
        {"a subject of more bytes than characters is kept whole",
         {.Subject = wideLetters},
         4,
         {"", "", wideLetters, 4}},
    };
    // The last case is 254 bytes but under 250 characters, and it is stored whole. So the subject
    // bound counts characters, not bytes.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        ExecuteSql("delete from blocklist; delete from unblocklist");
        ASSERT_EQ(Block(c.Message, c.Code), 0);
        // The duplicate lookup compares the message's texts as the table cut them, so the second
        // Block finds the first row.
        EXPECT_EQ(Block(c.Message, c.Code), 1) << "a repeated Block is a duplicate";
        EXPECT_EQ(Rows("blocklist"), std::vector<TRuleRow>{c.Stored});
        // CheckBlock matches the full, uncut message against the cut row.
        EXPECT_EQ(CheckBlock(c.Message), 1) << "the message that the rule came from is junk";

        ASSERT_EQ(UnBlock(c.Message, c.Code), 0);
        EXPECT_EQ(UnBlock(c.Message, c.Code), 1);
        EXPECT_EQ(Rows("unblocklist"), std::vector<TRuleRow>{c.Stored});
        EXPECT_EQ(CheckBlock(c.Message), 0) << "the unblock rule excepts it";
    }
    // A sender that agrees with a rule in all that the table keeps of it is that rule's sender.
    ExecuteSql("delete from blocklist; delete from unblocklist");
    ASSERT_EQ(Block({.Sender = sender}, 1), 0);
    // Its first 80 characters are the same 80 x's as the stored rule, so it matches. With 79 x's,
    // the 80th character is '@', so the rule misses.
    EXPECT_EQ(CheckBlock({.Sender = std::string(110, 'x') + "@other.example"}), 1);
    EXPECT_EQ(CheckBlock({.Sender = std::string(79, 'x') + "@other.example"}), 0);
}

TEST_F(RuleRecordingTest, QuotesAndApostrophesAreTextLikeAnyOther) {
    ASSERT_TRUE(LoadEngine());
    for (const std::string& subject : {std::string("He said \"hi\""), std::string("it's O'Brien's"),
                                       std::string("'; drop table blocklist; --"), std::string("\" or 1=1 or \"")}) {
        SCOPED_TRACE(subject);
        ExecuteSql("delete from blocklist");
        TFacts message{.Sender = "a@b.c", .Domain = "b.c", .Subject = subject};
        EXPECT_EQ(Block(message, 4), 0);
        // The second Block finds the stored text with its quotes intact, so it is a duplicate.
        EXPECT_EQ(Block(message, 4), 1);
        EXPECT_EQ(CheckBlock(message), 1);
        // One trailing space is enough to miss, so the subject is compared exactly, not as a
        // pattern.
        EXPECT_EQ(CheckBlock({.Subject = subject + " "}), 0);
        // The table still exists and holds exactly the one row; the quoted text never acted on it.
        ASSERT_EQ(Rows("blocklist").size(), 1u);
    }
}

TEST_F(RuleRecordingTest, AGlobalReportRecordsNothingLocallyAndCodeZeroDoesNothing) {
    // The connection state is read from the environment. The service answers every request with
    // the body set here until SetBody changes it.
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    TListServiceServer service("<HTML>ISBLOCKED</HTML>");
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    // The service body decides the answer: ISBLOCKED gives 1, and OK gives 0 below.
    EXPECT_EQ(Block(kMessage, 1, true), 1);
    service.SetBody("<HTML>OK</HTML>");
    EXPECT_EQ(Block(kMessage, 5, true), 0);
    EXPECT_EQ(UnBlock(kMessage, 2, true), 0);
    // A global report writes no local row, whatever the service answered.
    EXPECT_TRUE(Rows("blocklist").empty());
    EXPECT_TRUE(Rows("unblocklist").empty());
    // One request for each of the three global reports.
    EXPECT_EQ(service.Requests().size(), 3u);

    // Code 0 touches neither the tables nor the service, even with the tables gone.
    ExecuteSql("drop table blocklist; drop table unblocklist");
    for (bool global : {false, true}) {
        EXPECT_EQ(Block(kMessage, 0, global), 0);
        EXPECT_EQ(UnBlock(kMessage, 0, global), 0);
    }
    EXPECT_EQ(service.Requests().size(), 3u);
    // Off line the reports are still sent: only the check depends on the connection.
    testsupport::TScopedEnv offline("VARNOK_CONNECTION_STATE", "offline");
    // Code 1 answers 0 here because the body is still OK.
    EXPECT_EQ(Block(kMessage, 1, true), 0);
    EXPECT_EQ(service.Requests().size(), 4u);
}

}  // namespace
}  // namespace enginetest
