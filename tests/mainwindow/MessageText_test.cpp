#include "mainwindow/MessageText.h"

#include <gtest/gtest.h>

#include "engine/VarnokEngineApi.h"

namespace {

using mainwindow::PreviewMessage;

TEST(MessagePreviewTest, HeaderLinesSetTheLabelsAsTheyStandAndALaterLineWins) {
    struct TCase {
        const char* Name;
        const char* Message;
        const char* To;
        const char* Subject;
        const char* ReplyTo;
        const char* Body;
    } cases[] = {
        {"display name and address", "To: Jo Doe <jo@x.example>\r\nSubject: Hi\r\n\r\nbody\r\n", "To: jo@x.example",
         "Subject: Hi", "Reply-To: ", "body\r\n"},
        {"bare address kept", "To: jo@x.example \r\n\r\n", "To: jo@x.example", "Subject: ", "Reply-To: ", ""},
        // A field whose name ends in "Subject" counts as the subject line, and only the first "To: " does.
        {"subject inside another field", "X-Original-Subject: old\r\nCc: To: nobody\r\n\r\nb",
         "To: ", "X-Original-Subject: old", "Reply-To: ", "b\r\n"},
        {"a later line wins", "Subject: one\r\nReply-To: a@b\r\nSubject: two\r\n\r\n", "To: ", "Subject: two",
         "Reply-To: a@b", ""},
        {"the tests count case", "subject: low\r\nto: x@y\r\n\r\n", "To: ", "Subject: ", "Reply-To: ", ""},
        {"a continued line is a line of its own", "Subject: a\r\n Reply-To: folded\r\n\r\n", "To: ", "Subject: a",
         " Reply-To: folded", ""},
    };
    for (const TCase& c : cases) {
        mainwindow::TMessagePreview preview = PreviewMessage(c.Message);
        EXPECT_EQ(preview.To, c.To) << c.Name;
        EXPECT_EQ(preview.Subject, c.Subject) << c.Name;
        EXPECT_EQ(preview.ReplyTo, c.ReplyTo) << c.Name;
        EXPECT_EQ(preview.Body, c.Body) << c.Name;
    }
}

TEST(MessagePreviewTest, TheBodyOfTheLastPartShows) {
    const std::string alternative =
        "Subject: x\r\nContent-Type: multipart/alternative; boundary=\"XYZ\"\r\n\r\n"
        "preamble\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
        "--XYZ\r\nContent-Type: text/html\r\n\r\n<p>the <b>HTML</b> part</p>\r\n--XYZ--\r\n";
    EXPECT_EQ(PreviewMessage(alternative).Body, "<p>the <b>HTML</b> part</p>\r\n");

    const std::string attachment =
        "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n--B1\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n"
        "--B1\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B1--\r\n";
    EXPECT_EQ(PreviewMessage(attachment).Body, "JVBERi0xLjQK\r\n");

    // A boundary of many dashes, in a text of many dashes: each marker is found where it stands.
    const std::string dashes(100, '-');
    const std::string dashed = "Content-Type: multipart/mixed; boundary=\"" + dashes + "x\"\r\n\r\n" + dashes +
                               "\r\n--" + dashes + "x\r\nContent-Type: text/plain\r\n\r\n" + dashes + "first\r\n--" +
                               dashes + "x\r\nContent-Type: text/plain\r\n\r\n" + dashes + "-x last\r\n--" + dashes +
                               "x--\r\n";
    EXPECT_EQ(PreviewMessage(dashed).Body, dashes + "-x last\r\n");
}

TEST(MessagePreviewTest, ATextThatRunsOutOfLinesShowsWhatThereIs) {
    struct TCase {
        const char* Name;
        std::string Message;
        const char* Body;
    } cases[] = {
        {"no message stored", "", ""},
        {"a header without an empty line", "Subject: a\r\nFrom: b", ""},
        {"an empty line only", "\r\n", ""},
        // What follows the last boundary line is no part; the one part, the empty preamble, has no body.
        {"a body that begins with the boundary line", "boundary=\"Q\"\r\n\r\n--Q\r\n\r\nlast", ""},
        {"a part without an empty line", "boundary=\"Q\"\r\n\r\n--Q\r\nContent-Type: x\r\n--Q--", ""},
        {"a boundary that never comes", "boundary=\"Q\"\r\n\r\ntext", ""},
        {"lone CR and LF end lines too", "Subject: a\rTo: b@c\n\nbody", "body\r\n"},
    };
    for (const TCase& c : cases) EXPECT_EQ(PreviewMessage(c.Message).Body, c.Body) << c.Name;
}

TEST(MessagePreviewTest, AHeaderOfTenThousandLinesWithoutAnEmptyLineIsRead) {
    std::string message;
    for (int i = 0; i < 10000; ++i)
        message += "X-Filler-" + std::to_string(i) + ": Subject: " + std::to_string(i) + "\r\n";
    mainwindow::TMessagePreview preview = PreviewMessage(message);
    EXPECT_EQ(preview.Subject, "X-Filler-9999: Subject: 9999");
    EXPECT_EQ(preview.Body, "");
}

TEST(CutPreviewTest, ABodyTooLongIsCutBeforeAHalfCharacterOrAHalfTag) {
    struct TCase {
        const char* Name;
        std::string Body;
        std::size_t Limit;
        std::string Shown;
    } cases[] = {
        {"fits", "<p>short</p>", 12, "<p>short</p>"},
        {"cut in the text", "<p>longer text</p>", 8, "<p>longe"},
        {"cut after a whole tag", "<p>ab</p><p>cd</p>", 9, "<p>ab</p>"},
        {"cut inside a tag", "<p>ab</p><img src=\"/dev/zero\">", 20, "<p>ab</p>"},
        {"cut inside the first tag", "<html><body>", 4, ""},
        // "\xC3\xA9" is one character (e acute): the cut falls between its two bytes.
        {"cut inside a character",
         "ab\xC3\xA9"
         "cd",
         3, "ab"},
        {"cut after a character",
         "ab\xC3\xA9"
         "cd",
         4, "ab\xC3\xA9"},
    };
    for (const TCase& c : cases) EXPECT_EQ(mainwindow::CutPreview(c.Body, c.Limit), c.Shown) << c.Name;
    // The viewer's own limit.
    const std::string big(mainwindow::kPreviewLimit + 1, 'x');
    EXPECT_EQ(mainwindow::CutPreview(big).size(), mainwindow::kPreviewLimit);
}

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
