// The classifier through the loaded engine's exports: what it learns and unlearns, where it stands in the
// decision, a token store that fails, and hostile MIME.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/Settings.h"

namespace enginetest {
namespace {

// A message of `sender` whose subject and body are made of `words`, each line a few of them.
std::string Mail(const std::string& sender, const std::string& subject, const std::vector<std::string>& words,
                 int serial) {
    std::string mail = "From: " + sender + "\r\nTo: me@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
                       std::to_string(serial) + "@mail.example>\r\n\r\n";
    for (std::size_t i = 0; i < words.size(); ++i) mail += words[i] + (i % 6 == 5 ? "\r\n" : " ");
    return mail + "\r\nserial" + std::to_string(serial) + "\r\n";
}

const std::vector<std::string> kJunkWords{"cheap",  "pills", "viagra", "offer",     "limited",   "winner",
                                          "casino", "bonus", "credit", "unsecured", "refinance", "click"};
const std::vector<std::string> kGoodWords{"meeting", "agenda", "project", "review", "minutes", "schedule",
                                          "draft",   "budget", "quarter", "report", "thanks",  "colleagues"};

class ClassifierTest : public TEngineTest {
protected:
    // Learns five junk and five good messages, each from a sender of its own.
    void Train() {
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(LearnMessage(
                Mail("seller" + std::to_string(i) + "@offers.example", "Great offer", kJunkWords, i), true));
            ASSERT_TRUE(LearnMessage(
                Mail("colleague" + std::to_string(i) + "@work.example", "Project meeting", kGoodWords, 100 + i),
                false));
        }
    }
    std::pair<int64_t, int64_t> Totals() const {
        platform::TDatabase db(DataDirectory());
        SQLite::Statement totals = db.Prepare("select Junk, Good from tokentotals where ID=1");
        totals.executeStep();
        return {totals.getColumn(0).getInt64(), totals.getColumn(1).getInt64()};
    }

    const TFacts FStranger{.Sender = "new@unknown.example", .Domain = "unknown.example", .Subject = "Hello"};
    const std::string FJunk = Mail("new@unknown.example", "Hello", kJunkWords, 1000);
    const std::string FGood = Mail("new@unknown.example", "Hello", kGoodWords, 1001);
};

TEST_F(ClassifierTest, ItLearnsJunkAndGoodAndUnlearnsWhenTheUserChangesTheirMind) {
    ASSERT_TRUE(LoadEngine());
    // Nothing learned: it does not judge.
    TVerdict untrained = CheckMessage(FStranger, FJunk);
    EXPECT_EQ(untrained.Result, 0);
    EXPECT_EQ(untrained.Score, -1);

    Train();
    EXPECT_EQ(Totals(), std::make_pair(int64_t{5}, int64_t{5}));
    TVerdict junk = CheckMessage(FStranger, FJunk);
    EXPECT_EQ(junk.Result, 1);
    EXPECT_EQ(junk.Reason, vrClassifier);
    EXPECT_GE(junk.Score, 900);
    TVerdict good = CheckMessage(FStranger, FGood);
    EXPECT_EQ(good.Result, 0);
    EXPECT_EQ(good.Reason, vrNone);
    EXPECT_LE(good.Score, 100);

    // Learning a message again as the same changes nothing; learning it the other way moves it over.
    const std::string first = Mail("seller0@offers.example", "Great offer", kJunkWords, 0);
    ASSERT_TRUE(LearnMessage(first, true));
    EXPECT_EQ(Totals(), std::make_pair(int64_t{5}, int64_t{5}));
    ASSERT_TRUE(LearnMessage(first, false));
    EXPECT_EQ(Totals(), std::make_pair(int64_t{4}, int64_t{6}));

    // What another connection changes (another process's engine) is seen at the next judgement...
    ExecuteSql("delete from tokens; update tokentotals set Junk=0, Good=0");
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Score, -1);
    // ... and at the next learning, which does not take the other's commit for its own.
    Train();
    ExecuteSql("delete from tokens; delete from learned; update tokentotals set Junk=0, Good=0");
    ASSERT_TRUE(LearnMessage(FGood, false));
    EXPECT_EQ(Totals(), std::make_pair(int64_t{0}, int64_t{1}));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Score, -1) << "it knows good mail only";
}

TEST_F(ClassifierTest, WhatItWasUnsureOfIsLearnedAsJudgedUntilTheUserSaysOtherwise) {
    ASSERT_TRUE(LoadEngine());
    Train();
    // Sure: judged and not learned.
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Result, 1);
    EXPECT_EQ(CheckMessage(FStranger, FGood).Result, 0);
    EXPECT_EQ(Totals(), std::make_pair(int64_t{5}, int64_t{5}));

    // Half junk words, half good ones: unsure, which counts as good, and is learned so.
    std::vector<std::string> mixed(kJunkWords.begin(), kJunkWords.begin() + 6);
    mixed.insert(mixed.end(), kGoodWords.begin(), kGoodWords.begin() + 6);
    const std::string unsure = Mail("new@unknown.example", "Hello", mixed, 1002);
    TVerdict verdict = CheckMessage(FStranger, unsure);
    EXPECT_EQ(verdict.Result, 0);
    EXPECT_GT(verdict.Score, 50);
    EXPECT_LT(verdict.Score, 960);
    EXPECT_EQ(Totals(), std::make_pair(int64_t{5}, int64_t{6}));
    // Judged again, it is not learned twice.
    CheckMessage(FStranger, unsure);
    EXPECT_EQ(Totals(), std::make_pair(int64_t{5}, int64_t{6}));

    // The user blocks it: what it taught as good is taken back.
    ASSERT_TRUE(LearnMessage(unsure, true));
    EXPECT_EQ(Totals(), std::make_pair(int64_t{6}, int64_t{5}));
}

// A new user's first blocks teach it junk and no good mail: every token it knows then points to junk, the
// header fields and words that all mail shares first. It must not take the next mail for junk, and it must
// learn the good mail that passes, so that it soon knows both.
TEST_F(ClassifierTest, KnowingOnlyOneKindOfMailItJudgesNothingAndLearnsWhatPassesUntilItKnowsBoth) {
    ASSERT_TRUE(LoadEngine());
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(
            LearnMessage(Mail("seller" + std::to_string(i) + "@offers.example", "Great offer", kJunkWords, i), true));
    // Good mail that shares only the header fields and a word or two with the junk.
    std::vector<std::string> words = kGoodWords;
    words.push_back("offer");
    const std::string first = Mail("colleague@work.example", "Project meeting", words, 200);
    const TVerdict oneSided = CheckMessage({.Sender = "colleague@work.example"}, first);
    EXPECT_EQ(oneSided.Result, 0);
    EXPECT_EQ(oneSided.Score, -1) << "not judged";
    EXPECT_EQ(Totals(), std::make_pair(int64_t{2}, int64_t{1})) << "learned as good";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const TVerdict next =
            CheckMessage({.Sender = "colleague@work.example"},
                         Mail("colleague" + std::to_string(i) + "@work.example", "Budget review", words, 201 + i));
        EXPECT_EQ(next.Result, 0);
        EXPECT_GE(next.Score, 0) << "judged, now that it knows both";
    }
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Result, 1);

    // Knowing only good mail, junk that passes is learned as good until the user blocks it.
    ExecuteSql("delete from tokens; delete from learned; update tokentotals set Junk=0, Good=0");
    ASSERT_TRUE(LearnMessage(FGood, false));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Score, -1);
    EXPECT_EQ(Totals(), std::make_pair(int64_t{0}, int64_t{2}));
    ASSERT_TRUE(LearnMessage(FJunk, true));
    EXPECT_EQ(Totals(), std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_F(ClassifierTest, ItDecidesOnlyWhereNoRuleOrListDidAndUnblockRulesStillWin) {
    ASSERT_TRUE(LoadEngine());
    Train();
    WriteWhiteList("friend@trusted.example\r\n");
    ASSERT_EQ(Block({.Sender = "blocked@rules.example"}, 1), 0);
    ASSERT_EQ(UnBlock({.Sender = "new@unknown.example", .Subject = "Hello"}, 5), 0);
    struct TCase {
        const char* Label;
        TFacts Facts;
        std::string Message;
        int16_t Result;
        int32_t Reason;
        bool Scored;
    } cases[] = {
        {"a whitelisted sender is never junk, whatever its words",
         {.Sender = "friend@trusted.example", .Domain = "trusted.example", .Subject = "Great offer"},
         Mail("friend@trusted.example", "Great offer", kJunkWords, 300),
         0,
         vrWhitelist,
         false},
        {"a block rule decides without the classifier",
         {.Sender = "blocked@rules.example", .Domain = "rules.example", .Subject = "Project meeting"},
         Mail("blocked@rules.example", "Project meeting", kGoodWords, 301),
         1,
         vrBlockRule,
         false},
        {"an unblock rule overrides the classifier's junk verdict", FStranger, FJunk, 0, vrUnblockRule, true},
        {"the classifier where nothing else decided",
         {.Sender = "other@unknown.example", .Domain = "unknown.example", .Subject = "Hello"},
         Mail("other@unknown.example", "Hello", kJunkWords, 302),
         1,
         vrClassifier,
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TVerdict verdict = CheckMessage(c.Facts, c.Message);
        EXPECT_EQ(verdict.Result, c.Result);
        EXPECT_EQ(verdict.Reason, c.Reason);
        EXPECT_EQ(verdict.Score >= 0, c.Scored);
    }

    // Switched off, it judges nothing; the rules go on.
    UnloadEngine();
    ASSERT_TRUE(platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteBool("Classifier", false));
    ASSERT_TRUE(LoadEngine());
    TVerdict off = CheckMessage({.Sender = "other@unknown.example", .Subject = "Hello"},
                                Mail("other@unknown.example", "Hello", kJunkWords, 303));
    EXPECT_EQ(off.Result, 0);
    EXPECT_EQ(off.Score, -1);
    EXPECT_EQ(CheckMessage({.Sender = "blocked@rules.example"}, FGood).Result, 1);
}

TEST_F(ClassifierTest, AStoreThatFailsLeavesTheDecisionToTheRules) {
    ASSERT_TRUE(LoadEngine());
    Train();
    ASSERT_EQ(Block({.Sender = "blocked@rules.example"}, 1), 0);
    struct TCase {
        const char* Label;
        const char* Sql;  // what happens to the store, through a connection of the test's own
    } cases[] = {
        {"a token table that is not one", "DROP TABLE tokens; CREATE TABLE tokens (Nonsense TEXT)"},
        {"no totals", "DROP TABLE tokentotals"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        ExecuteSql(c.Sql);
        EXPECT_FALSE(LearnMessage(FJunk, true)) << "a learning that fails says so";
        TVerdict verdict = CheckMessage(FStranger, FJunk);
        EXPECT_EQ(verdict.Result, 0);
        EXPECT_EQ(verdict.Score, -1);
        EXPECT_EQ(CheckMessage({.Sender = "blocked@rules.example"}, FJunk).Result, 1) << "filtering by rules goes on";
    }
}

TEST_F(ClassifierTest, ALockedStoreFailsTheLearningAndNotTheJudging) {
    ASSERT_TRUE(LoadEngine());
    Train();
    platform::TDatabase holder(DataDirectory());
    holder.Execute("BEGIN EXCLUSIVE");
    // Waits for the lock as long as every connection does, then gives up.
    EXPECT_FALSE(LearnMessage(Mail("late@offers.example", "Offer", kJunkWords, 400), true));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Result, 1);
    holder.Execute("ROLLBACK");
    EXPECT_TRUE(LearnMessage(Mail("late@offers.example", "Offer", kJunkWords, 400), true));
}

TEST_F(ClassifierTest, HostileMimeIsJudgedWithoutACrash) {
    ASSERT_TRUE(LoadEngine());
    Train();
    std::string deep = "From: a@b.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i < 2000; ++i)
        deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    deep += "Content-Type: text/plain\r\n\r\ncheap pills\r\n";
    std::string hugeBase64 =
        "From: a@b.example\r\nSubject: big\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    for (int i = 0; i < 400000; ++i)
        hugeBase64 += "Y2hlYXAgcGlsbHMgdmlhZ3JhIG9mZmVyIGxpbWl0ZWQgd2lubmVyIGNhc2lubw==\r\n";
    const std::string broken[] = {
        deep,
        hugeBase64,
        "From: a@b.example\r\nContent-Type: text/plain; charset=x-no-such-charset\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n!!!not base64 at all%%%\r\n",
        "From: a@b.example\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "<a href=3D\"http://=\r\n<script>unterminated =ZZ =",
        "Subject: =?x-unknown?B?####?= =?utf-8?Q?=FF=FE?=\r\n\r\n\xff\xfe\x00\x01",
        std::string("\0\0\0", 3),
        "",
    };
    for (const std::string& message : broken) {
        SCOPED_TRACE(message.substr(0, 60));
        TVerdict verdict = CheckMessage(FStranger, message);
        EXPECT_LE(verdict.Result, 1);
        EXPECT_LE(verdict.Score, 1000);
        LearnMessage(message, true);
    }
}

}  // namespace
}  // namespace enginetest
