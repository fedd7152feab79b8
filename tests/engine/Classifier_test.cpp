// The classifier through the loaded engine's exports: it learns what the user says and the mail the user
// kept, nothing of its own verdicts; its safe start; forgetting; two engine copies over one store; where it
// stands in the decision; a store that fails; and hostile MIME.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "engine/Classifier.h"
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

constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kStart = 1'700'000'000;

std::string JunkMail(int serial) {
    return Mail("seller" + std::to_string(serial) + "@offers.example", "Great offer", kJunkWords, serial);
}
std::string GoodMail(int serial) {
    return Mail("colleague" + std::to_string(serial) + "@work.example", "Project meeting", kGoodWords, serial);
}

class ClassifierTest : public TEngineTest {
protected:
    ClassifierTest() { SetNow(kStart); }

    // The classifier's clock.
    void SetNow(int64_t now) {
        FNow.reset();
        FNow.emplace("VARNOK_CLASSIFIER_NOW", std::to_string(now).c_str());
    }
    // Lessons of each kind from distinct senders, as the user gives them: `junk` blocked, `good` released.
    void Teach(int junk, int good, int firstSerial = 0) {
        for (int i = 0; i < junk; ++i) ASSERT_TRUE(LearnMessage(JunkMail(firstSerial + i), true));
        for (int i = 0; i < good; ++i) ASSERT_TRUE(LearnMessage(GoodMail(firstSerial + 1000 + i), false));
    }
    // Enough of both kinds to be trusted.
    void Train() { Teach(20, 30); }
    TLessons Lessons() {
        TLessons lessons{};
        EXPECT_TRUE(BoolArg(Engine.GetLessons(&lessons)));
        return lessons;
    }
    std::pair<int32_t, int32_t> Taught() {
        const TLessons lessons = Lessons();
        return {lessons.Junk, lessons.Good};
    }
    int64_t Rows(const std::string& table) const {
        platform::TDatabase db(DataDirectory());
        SQLite::Statement count = db.Prepare("select count(*) from " + table);
        count.executeStep();
        return count.getColumn(0).getInt64();
    }

    const TFacts FStranger{.Sender = "new@unknown.example", .Domain = "unknown.example", .Subject = "Hello"};
    // Mail like what it was taught, from senders it has not seen.
    const std::string FJunk = JunkMail(5000);
    const std::string FGood = GoodMail(5001);
    std::optional<testsupport::TScopedEnv> FNow;
};

TEST_F(ClassifierTest, UntilItHasLearnedBothKindsItCallsNothingJunk) {
    ASSERT_TRUE(LoadEngine());
    const TLessons empty = Lessons();
    EXPECT_EQ(empty.JunkToTrust, 20);
    EXPECT_EQ(empty.GoodToTrust, 30);
    struct TCase {
        const char* Label;
        int Junk, Good;  // lessons so far
        int16_t Result;
        int32_t Reason;
    } cases[] = {
        {"nothing learned", 0, 0, 0, vrLearning},
        {"junk only: every word of all mail would point to junk", 20, 0, 0, vrLearning},
        {"one good lesson short", 20, 29, 0, vrLearning},
        {"one junk lesson short", 19, 30, 0, vrLearning},
        {"trusted", 20, 30, 1, vrClassifier},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        ASSERT_TRUE(BoolArg(Engine.ForgetLessons()));
        Teach(c.Junk, c.Good);
        ASSERT_EQ(Taught(), std::make_pair(c.Junk, c.Good));
        const TVerdict verdict = CheckMessage(FStranger, FJunk);
        EXPECT_EQ(verdict.Result, c.Result);
        EXPECT_EQ(verdict.Reason, c.Reason);
        // While learning it still says what it would judge, so that the user sees it learn.
        if (c.Junk > 0 && c.Good > 0) {
            EXPECT_GE(verdict.Score, 900);
        }
    }
}

TEST_F(ClassifierTest, ItLearnsNothingOfItsOwnVerdictsUnsureOrSure) {
    ASSERT_TRUE(LoadEngine());
    Train();
    std::vector<std::string> mixed(kJunkWords.begin(), kJunkWords.begin() + 10);
    mixed.insert(mixed.end(), kGoodWords.begin(), kGoodWords.begin() + 2);
    const std::string unsure = Mail("seller@offers.example", "Great offer", mixed, 5002);
    const TVerdict verdict = CheckMessage(FStranger, unsure);
    EXPECT_EQ(verdict.Result, 0) << "unsure counts as good";
    EXPECT_EQ(verdict.Reason, vrUnsure);
    EXPECT_GE(verdict.Score, 500);
    EXPECT_LT(verdict.Score, 900);
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Reason, vrClassifier);
    EXPECT_EQ(CheckMessage(FStranger, FGood).Reason, vrNone);
    for (int i = 0; i < 3; ++i) CheckMessage(FStranger, unsure);
    EXPECT_EQ(Taught(), std::make_pair(20, 30)) << "nothing learned of the verdicts";
    // Another unsure message the user leaves in the inbox: unsure mail is where a user's missed junk mostly is.
    const std::string leftAlone = Mail("seller@offers.example", "Great offer", mixed, 5003);
    ASSERT_EQ(CheckMessage(FStranger, leftAlone).Reason, vrUnsure);

    // The user blocks the unsure message the next day: it is junk, and stays junk when its two days are up.
    SetNow(kStart + kDay);
    ASSERT_TRUE(LearnMessage(unsure, true));
    SetNow(kStart + 3 * kDay);
    CheckMessage(FStranger, FJunk);
    EXPECT_EQ(Taught(), std::make_pair(21, 31))
        << "the good message kept two days is learned, the blocked one and the unsure one left alone not";
    EXPECT_EQ(Rows("keptmail"), 0);
}

TEST_F(ClassifierTest, GoodMailTheUserKeptTwoDaysIsLearnedAsGood) {
    ASSERT_TRUE(LoadEngine());
    Train();
    CheckMessage(FStranger, FGood);
    CheckMessage(FStranger, FJunk);  // junk, in the spam box: never kept
    SetNow(kStart + 2 * kDay - 1);
    CheckMessage(FStranger, GoodMail(7000));
    EXPECT_EQ(Taught(), std::make_pair(20, 30)) << "not yet two days";
    SetNow(kStart + 2 * kDay);
    CheckMessage(FStranger, GoodMail(7001));
    EXPECT_EQ(Taught(), std::make_pair(20, 31));
    // The two later ones wait: the first in the store, the last in memory until the next write.
    EXPECT_EQ(Rows("keptmail"), 1);
    // The user says so of one waiting message (moves it out of the spam box and back, say): learned once.
    ASSERT_TRUE(LearnMessage(GoodMail(7000), false));
    SetNow(kStart + 5 * kDay);
    CheckMessage({.Sender = "colleague@work.example"}, GoodMail(7002));
    EXPECT_EQ(Taught(), std::make_pair(20, 33));
}

TEST_F(ClassifierTest, KeptMailReachesTheStoreInBatchesAndWhenTheEngineEnds) {
    ASSERT_TRUE(LoadEngine());
    Train();
    const int batch = static_cast<int>(engine::TClassifier::kKeptBatch);
    for (int i = 0; i < batch - 1; ++i) CheckMessage(FStranger, GoodMail(7000 + i));
    EXPECT_EQ(Rows("keptmail"), 0) << "a write per judged message costs more than the judging";
    CheckMessage(FStranger, GoodMail(7000 + batch - 1));
    EXPECT_EQ(Rows("keptmail"), batch);
    // One that has waited long enough goes with the next judged message, however few wait.
    CheckMessage(FStranger, GoodMail(8000));
    SetNow(kStart + engine::TClassifier::kKeptFlushAfter);
    CheckMessage(FStranger, GoodMail(8001));
    EXPECT_EQ(Rows("keptmail"), batch + 2);
    CheckMessage(FStranger, GoodMail(8002));
    UnloadEngine();
    EXPECT_EQ(Rows("keptmail"), batch + 3) << "what waits in memory is written when the engine ends";
}

TEST_F(ClassifierTest, KeptMailStopsAtItsBoundUntilWhatWaitsIsLearned) {
    ASSERT_TRUE(LoadEngine());
    Train();
    // A first look at a full mailbox: far more good mail than may wait.
    const int bound = static_cast<int>(engine::TClassifier::kMaxKept);
    for (int i = 0; i < bound + 50; ++i) CheckMessage(FStranger, GoodMail(10000 + i));
    UnloadEngine();
    EXPECT_EQ(Rows("keptmail"), bound) << "what comes beyond the bound is not written at all";
    ASSERT_TRUE(LoadEngine());
    SetNow(kStart + 2 * kDay);
    CheckMessage(FStranger, GoodMail(20000));
    EXPECT_EQ(Taught(), std::make_pair(20, 30 + bound));
    UnloadEngine();
    EXPECT_EQ(Rows("keptmail"), 1) << "room again once what waited was learned";
}

TEST_F(ClassifierTest, ItLearnsBothWaysAndUnlearnsWhenTheUserChangesTheirMind) {
    ASSERT_TRUE(LoadEngine());
    Train();
    const TVerdict junk = CheckMessage(FStranger, FJunk);
    EXPECT_EQ(junk.Result, 1);
    EXPECT_EQ(junk.Reason, vrClassifier);
    EXPECT_GE(junk.Score, 900);
    const TVerdict good = CheckMessage(FStranger, FGood);
    EXPECT_EQ(good.Result, 0);
    EXPECT_EQ(good.Reason, vrNone);
    EXPECT_LT(good.Score, 500);

    // Learning a message again as the same changes nothing; learning it the other way moves it over.
    ASSERT_TRUE(LearnMessage(JunkMail(0), true));
    EXPECT_EQ(Taught(), std::make_pair(20, 30));
    ASSERT_TRUE(LearnMessage(JunkMail(0), false));
    EXPECT_EQ(Taught(), std::make_pair(19, 31));
    ASSERT_TRUE(LearnMessage(JunkMail(0), true));
    EXPECT_EQ(Taught(), std::make_pair(20, 30));
    EXPECT_EQ(Lessons().Tokens, Rows("lessontokens"));
}

TEST_F(ClassifierTest, ForgetEmptiesTheStore) {
    ASSERT_TRUE(LoadEngine());
    ASSERT_EQ(Block({.Sender = "blocked@rules.example"}, 1), 0);
    Train();
    CheckMessage(FStranger, FGood);  // waits as kept mail
    const TLessons before = Lessons();
    EXPECT_GT(before.Tokens, 0);
    EXPECT_GT(before.Features, 0);
    EXPECT_GT(before.StoreSize, 0);
    ASSERT_TRUE(BoolArg(Engine.ForgetLessons()));
    const TLessons after = Lessons();
    EXPECT_EQ(std::vector<int32_t>({after.Junk, after.Good, after.Tokens, after.Features}),
              std::vector<int32_t>({0, 0, 0, 0}));
    EXPECT_LT(after.StoreSize, before.StoreSize);
    for (const char* table : {"lessontokens", "lessons", "lessonweights", "keptmail"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Rows(table), 0);
    }
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Reason, vrLearning) << "it starts learning afresh";
    SetNow(kStart + 3 * kDay);
    CheckMessage(FStranger, FJunk);
    EXPECT_EQ(Taught(), std::make_pair(0, 1)) << "only the mail kept after forgetting";
    EXPECT_EQ(Rows("blocklist"), 1) << "the rules stay";
}

// The proxy, the main window and the add-in each have their own engine copy over the one store.
TEST_F(ClassifierTest, TwoEngineCopiesSeeEachOthersLessons) {
    ASSERT_TRUE(LoadEngine());
    // A second copy of the library under another name is loaded apart, with its own engine object.
    const std::string other = FProgram.Path() + "/libVarnokEngineOther.so";
    std::filesystem::copy_file(testsupport::BuildBinDir() + kEngineFileName, other);
    std::unique_ptr<platform::TLibrary> library = platform::TLibrary::Load(other);
    ASSERT_NE(library, nullptr);
    TEngineProcs second;
    ASSERT_TRUE(second.BindAll(*library));
    auto secondLessons = [&] {
        TLessons lessons{};
        EXPECT_TRUE(BoolArg(second.GetLessons(&lessons)));
        return std::make_pair(lessons.Junk, lessons.Good);
    };

    EXPECT_EQ(CheckMessage(FStranger, FJunk).Reason, vrLearning);
    for (int i = 0; i < 20; ++i) {
        const std::string junk = JunkMail(i);
        ASSERT_TRUE(BoolArg(second.LearnMessage(junk.data(), static_cast<int32_t>(junk.size()), 1)));
    }
    Teach(0, 30);
    EXPECT_EQ(secondLessons(), std::make_pair(20, 30));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Result, 1) << "judged by the other copy's lessons too";
    // A change of mind in one copy is taken back in the other's counts.
    const std::string first = JunkMail(0);
    ASSERT_TRUE(LearnMessage(first, false));
    EXPECT_EQ(secondLessons(), std::make_pair(19, 31));
    ASSERT_TRUE(BoolArg(second.ForgetLessons()));
    EXPECT_EQ(Taught(), std::make_pair(0, 0));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Reason, vrLearning);
}

TEST_F(ClassifierTest, TheEarlierClassifiersStoreIsDroppedAndLearningStartsAfresh) {
    // What the classifier before this one left: its own guesses counted as lessons.
    ExecuteSql(
        "CREATE TABLE tokens (Token TEXT PRIMARY KEY NOT NULL, Junk INTEGER NOT NULL DEFAULT 0, Good INTEGER NOT "
        "NULL DEFAULT 0, Seen INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
        "CREATE TABLE tokentotals (ID INTEGER PRIMARY KEY CHECK (ID = 1), Junk INTEGER NOT NULL, Good INTEGER NOT "
        "NULL);"
        "CREATE TABLE learned (Digest TEXT PRIMARY KEY NOT NULL, IsJunk INTEGER NOT NULL) WITHOUT ROWID;"
        "INSERT INTO tokens VALUES ('cheap', 590, 279, 19000); INSERT INTO tokentotals VALUES (1, 590, 279);"
        "INSERT INTO learned VALUES ('00', 1);"
        // And the 4-gram weights a row each, as this classifier first kept them.
        "CREATE TABLE lessongrams (Slot INTEGER PRIMARY KEY, Weight REAL NOT NULL);"
        "INSERT INTO lessongrams VALUES (7, 2.5)");
    ASSERT_TRUE(LoadEngine());
    EXPECT_EQ(Taught(), std::make_pair(0, 0));
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Reason, vrLearning);
    platform::TDatabase db(DataDirectory());
    SQLite::Statement old = db.Prepare(
        "select count(*) from sqlite_master where name in ('tokens', 'tokentotals', 'learned', "
        "'lessongrams')");
    old.executeStep();
    EXPECT_EQ(old.getColumn(0).getInt(), 0);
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
         JunkMail(302),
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
        {"a token table that is not one", "DROP TABLE lessontokens; CREATE TABLE lessontokens (Nonsense TEXT)"},
        {"no totals", "DROP TABLE lessontotals"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        ExecuteSql(c.Sql);
        EXPECT_FALSE(LearnMessage(FJunk, true)) << "a learning that fails says so";
        TLessons lessons{};
        EXPECT_FALSE(BoolArg(Engine.GetLessons(&lessons)));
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
    EXPECT_FALSE(BoolArg(Engine.ForgetLessons()));
    holder.Execute("ROLLBACK");
    EXPECT_EQ(CheckMessage(FStranger, FJunk).Result, 1);
    EXPECT_TRUE(LearnMessage(Mail("late@offers.example", "Offer", kJunkWords, 400), true));
    EXPECT_EQ(Taught(), std::make_pair(21, 30));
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
    // Kept two days, what is left of them is learned without a crash either.
    SetNow(kStart + 3 * kDay);
    CheckMessage(FStranger, FGood);
}

}  // namespace
}  // namespace enginetest
