#include "proxy/MessageHeader.h"

#include <gtest/gtest.h>

namespace {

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
        {{}, "", "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Lines.empty() ? "empty" : c.Lines[0]);
        proxy::TMessageHeader header = ParseMessageHeader(c.Lines);
        EXPECT_EQ(header.Sender, c.Sender);
        EXPECT_EQ(header.Subject, c.Subject);
        EXPECT_EQ(header.Date.has_value(), c.HasDate);
    }
    auto date = ParseMessageHeader({"Date: Thu, 01 Jan 1970 00:01:40 +0000", ""}).Date;
    ASSERT_TRUE(date);
    EXPECT_EQ(date->time_since_epoch(), std::chrono::seconds(100));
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
        MarkSubject(c.Lines, "JUNKMAIL:");
        EXPECT_EQ(c.Lines, c.Marked);
    }
}

TEST(MessageHeaderTest, TheDomainIsWhatFollowsTheFirstAt) {
    EXPECT_EQ(proxy::DomainOf("user@example.com"), "example.com");
    EXPECT_EQ(proxy::DomainOf("a@b@c"), "b@c");
    EXPECT_EQ(proxy::DomainOf("no-at-sign"), "no-at-sign");
}

}  // namespace
