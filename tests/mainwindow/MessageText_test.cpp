#include "mainwindow/MessageText.h"

#include <gtest/gtest.h>

#include "engine/VarnokEngineApi.h"

namespace {

TEST(StripAddressBracketsTest, KeepsWhatStandsInsideTheBrackets) {
    struct TCase {
        const char* In;
        const char* Out;
    } cases[] = {
        {"Jo Doe <jo@x.example>", "jo@x.example"},
        {"jo@x.example", "jo@x.example"},
        {"(Jo) jo@x.example", "Jo) jo@x.exampl"},  // the last character goes, whatever it is
        {"[a] <b@c>", "b@"},                       // "[" first, then "<" in what is left
        {"<", ""},
        {"x<", ""},
        {"", ""},
    };
    for (const TCase& c : cases) {
        std::string text = c.In;
        mainwindow::StripAddressBrackets(text);
        EXPECT_EQ(text, c.Out) << c.In;
    }
}

TEST(CompareMessageRowsTest, ColumnsCompareAsTheirKindAndANegativeColumnReverses) {
    auto row = [](const char* sender, const char* subject, const char* date, const char* size) {
        return std::vector<std::string>{sender, subject, date, size};
    };
    auto a = row("alice@x", "Zebra", "2024-05-01 10:00:00", "9");
    auto b = row("Bob@x", "apple", "2024-04-30 23:59:59", "10");
    EXPECT_EQ(mainwindow::CompareMessageRows(2, a, b), -1);  // without regard to case
    EXPECT_EQ(mainwindow::CompareMessageRows(3, a, b), 1);
    EXPECT_EQ(mainwindow::CompareMessageRows(4, a, b), 1);
    EXPECT_EQ(mainwindow::CompareMessageRows(5, a, b), -1);  // 9 before 10: numbers, not texts
    EXPECT_EQ(mainwindow::CompareMessageRows(-5, a, b), 1);
    EXPECT_EQ(mainwindow::CompareMessageRows(5, a, a), 0);
    EXPECT_EQ(mainwindow::CompareMessageRows(1, a, b), 0);  // "Status" sets no order
}

TEST(FormatReplyDateTest, TheListedDateInTheReplysForm) {
    EXPECT_EQ(mainwindow::FormatReplyDate("2024-05-01 10:02:03"), "Wed, 01 May 2024 10:02:03");
    EXPECT_EQ(mainwindow::FormatReplyDate("not a date"), "");
}

TEST(VerdictTextTest, EachReasonSaysJunkOrGoodAndTheClassifiersScoreShowsWhereItJudged) {
    const TLessons someLessons{3, 5, 120, 4000, 65536, 20, 30};
    struct TCase {
        std::optional<int32_t> Reason;
        int32_t Score;
        const char* Text;
        std::optional<TLessons> Lessons = std::nullopt;
    } cases[] = {
        {vrClassifier, 973, "Junk: classifier, score 97.3%"},
        {vrClassifier, 1000, "Junk: classifier, score 100.0%"},
        {vrNone, 5, "Good: classifier, score 0.5%"},
        {vrNone, -1, "Good: no rule matched"},
        {vrWhitelist, -1, "Good: your whitelist"},
        {vrBlockRule, -1, "Junk: your block rule"},
        {vrGlobalList, -1, "Junk: the global list"},
        // An unblock rule overrode the classifier, or the user blocked what it took for good.
        {vrUnblockRule, 912, "Good: your unblock rule, classifier score 91.2%"},
        {vrBlockRule, 120, "Junk: your block rule, classifier score 12.0%"},
        // Rows stored before verdicts were kept, and a reason of a later engine.
        {std::nullopt, -1, "No reason recorded"},
        {std::nullopt, 500, "No reason recorded"},
        {99, 500, "No reason recorded"},
        // A score out of its range is no score.
        {vrNone, 1001, "Good: no rule matched"},
        // Good, but the classifier doubted it: where a Block teaches it most.
        {vrUnsure, 620, "Good: classifier unsure, score 62.0%"},
        {vrUnsure, -1, "Good: classifier unsure"},
        // While it learns, what it has learned so far instead of the score it would give; nothing when the engine
        // cannot tell.
        {vrLearning, 950, "Good: classifier still learning: 3 junk and 5 good lessons so far", someLessons},
        {vrLearning, -1, "Good: classifier still learning: 3 junk and 5 good lessons so far", someLessons},
        {vrLearning, 950, "Good: classifier still learning"},
        // Lessons say nothing of a message that was not judged while learning.
        {vrClassifier, 973, "Junk: classifier, score 97.3%", someLessons},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(mainwindow::VerdictText(c.Reason, c.Score, c.Lessons), c.Text)
            << c.Reason.value_or(-9) << " " << c.Score;
}

}  // namespace
