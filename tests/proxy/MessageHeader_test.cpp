#include "proxy/MessageHeader.h"

#include <gtest/gtest.h>

namespace {

// The lines joined as a message holds them, each ended with CR LF.
std::string Text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

using proxy::MarkSubject;
using proxy::ParseMessageHeader;

TEST(MessageHeaderTest, ReadsSenderSubjectAndDate) {
    struct TCase {
        std::vector<std::string> Lines;
        std::string Sender, Subject;
        bool HasDate;
    } cases[] = {
        {{"From: \"Jane Doe\" <Jane@Example.COM>", "Subject: Hello there", "Date: Tue, 15 Dec 2026 10:00:00 +0000", ""},
         "Jane@Example.COM",
         "Hello there",
         true},
        {{"from: bare@example.net", "Subject: =?UTF-8?B?VGVzdCBtZXNzYWdl?= 1"},
         "bare@example.net",
         "Test message 1",
         false},
        {{"From: Friends: a@g.example, b@g.example;", "Subject:", "Date: not a date", ""}, "a@g.example", "", false},
        {{"Subject: folded", " continuation", "X-Other: 1", ""}, "", "folded continuation", false},
        {{"garbage \x01\xff line", "From: <odd@x>"}, "", "", false},
        // Among other fields, one folded with what looks like a field.
        {{"Received: from a", "\tby b", "From: a@b.example", "X-Note: yes", " folded: From: c@d.example",
          "Subject: kept", ""},
         "a@b.example",
         "kept",
         false},
        // A line that is no field, after a field: what follows is still read.
        {{"X-A: 1", "no colon here", "Subject: after", "From: z@y.example", ""}, "z@y.example", "after", false},
        {{}, "", "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Lines.empty() ? "empty" : c.Lines[0]);
        proxy::TMessageHeader header = ParseMessageHeader(Text(c.Lines));
        EXPECT_EQ(header.Sender, c.Sender);
        EXPECT_EQ(header.Subject, c.Subject);
        EXPECT_EQ(header.Date.has_value(), c.HasDate);
    }
    auto date = ParseMessageHeader("Date: Thu, 01 Jan 1970 00:01:40 +0000\r\n\r\n").Date;
    ASSERT_TRUE(date);
    EXPECT_EQ(date->time_since_epoch(), std::chrono::seconds(100));
    // A whole message (LF line ends too) is read up to the end of its header only.
    proxy::TMessageHeader whole = ParseMessageHeader("From: a@b.example\nSubject: top\n\nSubject: body\n");
    EXPECT_EQ(whole.Subject, "top");
    EXPECT_EQ(whole.Sender, "a@b.example");
    // A header cut short without its line end still gives what it holds.
    EXPECT_EQ(ParseMessageHeader("From: a@b.example\r\nSubject: cut").Subject, "cut");
}

TEST(MessageHeaderTest, HostileHeadersStillGiveSenderAndSubject) {
    std::string groups = "To: ";
    std::string flood;
    while (groups.size() < 256 * 1024) groups += "g:";
    while (flood.size() < 256 * 1024) flood += "X-Flood: 1\r\nReceived: from x\r\n";
    struct TCase {
        const char* Name;
        std::string Header;
    } cases[] = {
        // A parser that follows groups inside groups recurses once for each: the stack overflows.
        {"groups inside groups", groups + "a@b.example;\r\nFrom: sender@offers.example\r\nSubject: Offer\r\n\r\n"},
        {"a flood of fields before them", flood + "From: sender@offers.example\r\nSubject: Offer\r\n\r\n"},
        {"a flood, and lines that are no fields",
         flood + "--x\r\nno field\r\nFrom: sender@offers.example\r\nSubject: Offer\r\n\r\n"},
        {"a sender among many", "From: sender@offers.example, " + groups + "\r\nSubject: Offer\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        proxy::TMessageHeader header = ParseMessageHeader(c.Header + "cheap pills\r\n");
        EXPECT_EQ(header.Sender, "sender@offers.example");
        EXPECT_EQ(header.Subject, "Offer");
    }
}

TEST(MessageHeaderTest, MarkSubjectPutsThePrefixBeforeTheFirstSubject) {
    struct TCase {
        std::vector<std::string> Lines, Marked;
    } cases[] = {
        {{"From: a@b", "Subject: Cheap pills", "", "body"}, {"From: a@b", "Subject: JUNKMAIL:Cheap pills", "", "body"}},
        {{"SUBJECT:x"}, {"SUBJECT: JUNKMAIL:"}},
        {{"subject: a", " folded", "Subject: second", ""}, {"subject: JUNKMAIL:a", " folded", "Subject: second", ""}},
        {{"From: a@b", "", "Subject: in the body"},
         {"From: a@b", "Subject: JUNKMAIL: No Subject!", "", "Subject: in the body"}},
        {{"From: a@b"}, {"From: a@b"}},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Lines[0]);
        std::string message = Text(c.Lines);
        MarkSubject(message, "JUNKMAIL:");
        EXPECT_EQ(message, Text(c.Marked));
    }
}

TEST(MessageHeaderTest, TheHeaderBlockEndsWithTheFirstEmptyLine) {
    EXPECT_EQ(proxy::HeaderBlock("A: 1\r\nB: 2\r\n\r\nbody\r\n"), "A: 1\r\nB: 2\r\n\r\n");
    EXPECT_EQ(proxy::HeaderBlock("A: 1\n\nbody\n"), "A: 1\n\n");
    EXPECT_EQ(proxy::HeaderBlock("A: 1\r\nno end"), "A: 1\r\nno end");
    EXPECT_EQ(proxy::HeaderBlock("\r\nbody"), "\r\n");
}

TEST(MessageHeaderTest, TheDomainIsWhatFollowsTheFirstAt) {
    EXPECT_EQ(proxy::DomainOf("user@example.com"), "example.com");
    EXPECT_EQ(proxy::DomainOf("a@b@c"), "b@c");
    EXPECT_EQ(proxy::DomainOf("no-at-sign"), "no-at-sign");
}

}  // namespace
