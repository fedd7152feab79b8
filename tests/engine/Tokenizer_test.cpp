// The tokenizer over crafted messages, each made to cost a reader more than its length: the words and links
// that matter are still found, and what a reader of the mail does not see (scripts, styles, comments) is not.
// And the bounds that GMime is given a message within: ordinary mail passes them unchanged.

#include "engine/Tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/MailBounds.h"

namespace {

constexpr std::size_t kKiB = 1024;

// Whole pieces are appended until the size is reached, so the text can pass the size by less than
// one piece. "data-x=\"1\" " is 11 characters, so 64 KiB takes 5,958 pieces, or 65,538 characters.
// "src=" divides 65,536 and lands exactly.
std::string Repeated(std::string_view piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
}

// A message of one part; `header` adds fields before the message's own.
std::string Mail(std::string_view type, std::string_view body, std::string_view header = "") {
    // The extra header goes before From, so a flood of fields stands ahead of the sender and the
    // subject.
    return std::string(header) +
           "From: Sender <sender@offers.example>\r\nSubject: Crafted offer\r\nMIME-Version: 1.0\r\nContent-Type: " +
           std::string(type) + "\r\n\r\n" + std::string(body);
}
std::string Html(std::string_view body) { return Mail("text/html", body); }
std::string Plain(std::string_view body) { return Mail("text/plain", body); }

std::string ManyLinks() {
    std::string html;
    // Two thousand different hosts. Both the first and the last must come out as url tokens.
    for (int i = 0; i < 2000; ++i) html += "<a href=\"http://host" + std::to_string(i) + ".example/\">offer</a>\r\n";
    return Html(html);
}

// A multipart of a text part, multiparts nested `depth` deep, and another text part.
std::string NestedMultiparts(int depth) {
    // The first text part, then a part that the loop below turns into nested multiparts.
    std::string body = "--top\r\nContent-Type: text/plain\r\n\r\nfirstword\r\n--top\r\n";
    // Each level opens a multipart with boundary n<i> and the first delimiter of that boundary,
    // and none of them is closed. The innermost text therefore lies depth levels down.
    for (int i = 0; i < depth; ++i)
        body += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
                std::to_string(i) + "\r\n";
    // The next "--top" comes while all the nested levels are still open. Only "lastword" after it
    // is expected back.
    body +=
        "Content-Type: text/plain\r\n\r\ninnermost\r\n--top\r\nContent-Type: text/plain\r\n\r\nlastword\r\n--top--\r\n";
    return Mail("multipart/mixed; boundary=\"top\"", body);
}

std::string ManyAddresses() {
    std::string to = "To: ";
    for (int i = 0; i < 5000; ++i) to += "a" + std::to_string(i) + "@many.example, ";
    // The To field is inserted at position 0, ahead of the fields that Mail writes. With the loop,
    // it names 5,001 addresses.
    return Plain("cheap pills\r\n").insert(0, to + "last@many.example\r\n");
}

struct TCase {
    const char* Name;
    std::string Message;
    // Every Present token must be among the tokens, and no Absent token may be.
    std::vector<std::string> Present, Absent;
};

// Each message is made to cost more than its length. The test asks only that the tokens listed
// come out, that the hidden ones do not, and that the count stays within kMaxMessageTokens.
TEST(TokenizerTest, CraftedMessagesStillGiveTheTokensThatMatter) {
    const TCase cases[] = {
        {"a link in a tag of many attributes",
         Html("<a " + Repeated("data-x=\"1\" ", 64 * kKiB) + "href=\"http://shop.example/buy\">cheap pills</a>"),
         {"html:a", "url:shop.example", "proto:http", "cheap", "pills"},
         {}},
        {"src= again and again in one tag",
         Html("<img " + Repeated("src=", 64 * kKiB) + "><a href=\"https://shop.example/\">cheap pills</a>"),
         {"html:img", "url:shop.example", "proto:https", "cheap"},
         {}},
        {"href= again and again in one tag",
         Html("<a " + Repeated("href=", 64 * kKiB) + ">x</a> <a href=\"http://shop.example/\">cheap</a>"),
         {"url:shop.example", "cheap"},
         {}},
        {"scripts and styles again and again",
         Html(Repeated("<script>var secretscript;</script><STYLE>.secretstyle{}</style>", 64 * kKiB) +
              "<p>visible words</p>"),
         {"html:script", "html:style", "visible", "words"},
         {"secretscript", "secretstyle"}},
        {"a script that never ends",
         Html("<p>before</p><script>" + Repeated("hiddenword ", 64 * kKiB)),
         {"before"},
         {"hiddenword"}},
        {"comments, one never closed",
         Html("<!-- hiddencomment --><p>shown</p><!--" + Repeated("hiddenopen ", 64 * kKiB)),
         {"shown"},
         {"hiddencomment", "hiddenopen"}},
        {"comments opened again and again",
         Html("<p>shown</p>" + Repeated("<!--", 64 * kKiB)),
         {"html:p", "shown"},
         {}},
        {"an attribute that never ends",
         Html("<p>shown</p><a title=\"" + Repeated("x href=http://far.example/ ", 64 * kKiB)),
         {"shown", "url:far.example"},
         {}},
        {"character references without their ;",
         Html(Repeated("& ", 64 * kKiB) + "cheap&nbsp;pills &amp; more"),
         {"cheap", "pills", "more"},
         {}},
        {"tags nested deep",
         Html(Repeated("<div><span>", 64 * kKiB) + "deepword"),
         {"html:div", "html:span", "deepword"},
         {}},
        {"one long word", Plain(std::string(64 * kKiB, 'a') + " cheap pills"), {"skip:a 65530", "cheap", "pills"}, {}},
        {"many links", ManyLinks(), {"url:host0.example", "url:host1999.example", "offer"}, {}},
        {"a megabyte of base64 text",
         Mail("text/plain; charset=utf-8",
              Repeated("Y2hlYXAgcGlsbHMgdmlhZ3JhIG9mZmVyIGxpbWl0ZWQgd2lubmVyIGNhc2lubw==\r\n", 1024 * kKiB),
              "Content-Transfer-Encoding: base64\r\n"),
         {"cte:base64", "charset:utf-8", "cheap", "viagra", "casino"},
         {}},
        {"multiparts nested deep between two texts", NestedMultiparts(100), {"firstword", "lastword"}, {}},
        {"text after many lines that begin as a boundary does",
         Plain(Repeated("--x line\r\n", 16 * kKiB) + "afterword\r\n"),
         {"line", "afterword"},
         {}},
        {"a header flood before the sender and subject",
         Mail("text/plain", "cheap pills\r\n", Repeated("X-Flood: 1\r\n", 64 * kKiB)),
         {"header:x-flood", "from:addr:sender@offers.example", "subject:crafted", "cheap"},
         {}},
        {"groups inside groups in an address field",
         Plain("cheap pills\r\n").insert(0, "To: " + Repeated("g:", 256 * kKiB) + "a@b.example;\r\n"),
         {"from:addr:sender@offers.example", "subject:offer", "cheap"},
         {}},
        {"a field of five thousand addresses",
         ManyAddresses(),
         {"to:count:10", "to:addr:a0@many.example", "to:domain:many.example", "from:addr:sender@offers.example"},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> tokens = engine::Tokenize(c.Message);
        ASSERT_FALSE(tokens.empty());
        // Sorting once lets each expected token be looked up by binary search.
        std::sort(tokens.begin(), tokens.end());
        for (const std::string& token : c.Present)
            EXPECT_TRUE(std::binary_search(tokens.begin(), tokens.end(), token)) << "missing " << token;
        for (const std::string& token : c.Absent)
            EXPECT_FALSE(std::binary_search(tokens.begin(), tokens.end(), token)) << "found " << token;
        // Even the floods give no more tokens than the engine's bound.
        EXPECT_LE(tokens.size(), engine::kMaxMessageTokens);
    }
}

TEST(TokenizerTest, TextOfEveryCharacterSetIsReadAsUtf8) {
    // After the FF FE mark, each character is its byte followed by a zero, low byte first. The 16
    // bytes hold 8 characters.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("c\0a\0f\0\xE9\0 \0o\0u\0i\0", 16);
    const TCase cases[] = {
        {"Latin-1, quoted-printable",
         Mail("text/plain; charset=ISO-8859-1", "caf=E9 cr=E8me\r\n",
              "Content-Transfer-Encoding: quoted-printable\r\n"),
         {"caf\xC3\xA9", "cr\xC3\xA8me"},
         {}},
        {"Windows-1252 by an alias", Mail("text/plain; charset=cp1252", "\x93quoted\x94 words\r\n"), {"words"}, {}},
        {"UTF-16 with its byte order mark", Mail("text/plain; charset=UTF-16", utf16), {"caf\xC3\xA9", "oui"}, {}},
        // An octet that is no character of the set is left out; the words around it stay.
        {"broken Shift JIS",
         Mail("text/plain; charset=Shift_JIS", "before \xFF\xFF after\r\n"),
         {"before", "after"},
         {}},
        // An unknown character set: the octets are taken as they are.
        {"an unknown set", Mail("text/plain; charset=x-no-such-set", "plain caf\xE9\r\n"), {"plain", "caf\xE9"}, {}},
    };
    // Each case three times, once with more character sets named in between than a thread keeps open.
    for (int round = 0; round < 3; ++round) {
        // In round 2, eighteen messages with other character sets are tokenized before the cases,
        // and their tokens are thrown away. Only the converters they open matter: the cases must
        // still convert correctly afterwards.
        if (round == 2)
            for (const char* charset : {"iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6",
                                        "iso-8859-7", "iso-8859-8", "iso-8859-9", "iso-8859-13", "iso-8859-15",
                                        "koi8-r", "koi8-u", "cp1250", "cp1251", "cp1253", "cp1254", "cp1255", "big5"})
                engine::Tokenize(Mail(std::string("text/plain; charset=") + charset, "filler\r\n"));
        // Rounds 0 and 1 use the same input, so a set used a second time must give the same tokens
        // as the first time.
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + ", round " + std::to_string(round));
            std::vector<std::string> tokens = engine::Tokenize(c.Message);
            std::sort(tokens.begin(), tokens.end());
            for (const std::string& token : c.Present)
                EXPECT_TRUE(std::binary_search(tokens.begin(), tokens.end(), token)) << "missing " << token;
        }
    }
}

// A message as mail programs write it: a long folded header, many recipients, a signature, an attachment, a
// forwarded message with parts of its own.
std::string OrdinaryMail() {
    std::string to = "To: ";
    // Forty recipients, each ending in a comma and folded onto a continuation line that begins
    // with a space.
    for (int i = 0; i < 40; ++i)
        to += "\"Friend Number " + std::to_string(i) + "\" <friend" + std::to_string(i) + "@home.example>,\r\n ";
    return "Received: from mx.home.example (mx.home.example [192.0.2.1])\r\n\tby in.example.org with ESMTPS id 123\r\n"
           "From: Jane <jane@home.example>\r\n" +
           to +
           "last@home.example\r\nSubject: =?utf-8?q?Holiday_pictures?=\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "This is a multi-part message in MIME format.\r\n--outer\r\n"
           "Content-Type: multipart/alternative;\r\n boundary=\"alt\"\r\n\r\n--alt\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nHere they are.\r\n-- \r\nJane\r\n--alt\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<p>Here they are.</p>\r\n--alt--\r\n--outer\r\n"
           "Content-Type: image/jpeg; name=\"beach.jpg\"\r\nContent-Disposition: attachment;\r\n"
           " filename=\"beach.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/4AAQSkZJRgABAQ==\r\n--outer\r\n"
           "Content-Type: message/rfc822\r\n\r\nFrom: Bob <bob@work.example>\r\nSubject: Fwd\r\n"
           "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
           "Content-Type: text/plain\r\n\r\nforwarded\r\n--inner--\r\n--outer--\r\n";
}

// No bound is passed by this mail, so BoundMail must return it byte for byte.
TEST(MailBoundsTest, OrdinaryMailIsGivenUnchanged) {
    const std::string mail = OrdinaryMail();
    EXPECT_EQ(platform::BoundMail(mail), mail);
}

TEST(MailBoundsTest, WhatPassesABoundIsCut) {
    // "X-A: 1\r\n" is 8 octets, so this is exactly 1,000 header lines and the next one is 999.
    const std::string fullHeader = Repeated("X-A: 1\r\n", 1000 * 8);
    const std::string fullButOne = Repeated("X-A: 1\r\n", 999 * 8);
    struct TBoundCase {
        const char* Name;
        // Message is the input and Bounded the exact text BoundMail must return.
        std::string Message, Bounded;
    } cases[] = {
        {"past the lines of the message's header, only the first of each field a reader uses goes on",
         fullHeader + "From: a@b.example\r\nX-B: 2\r\nFrom: c@d.example\r\n folded\r\nSubject: s\r\n\r\nbody\r\n",
         fullHeader + "From: a@b.example\r\nSubject: s\r\n\r\nbody\r\n"},
        {"past the lines of the message's header, a line that is no field goes while no field of a message came",
         fullHeader + "--x\r\nno field\r\nFrom: a@b.example\r\nno field either\r\nSubject: s\r\n\r\nbody\r\n",
         fullHeader + "From: a@b.example\r\n\r\nno field either\r\nSubject: s\r\n\r\nbody\r\n"},
        {"an address field is cut before the separator past its bound",
         "To: " + Repeated("a,", 2 * 600) + "z\r\n folded\r\n\r\nbody",
         "To: " + Repeated("a,", 2 * 500) + "a\r\n\r\nbody"},
        {"a part's header past the lines ends there",
         fullButOne + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-P: 1\r\nX-P: 2\r\n\r\ntext\r\n",
         fullButOne +
             "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n\r\nX-P: 1\r\nX-P: 2\r\n\r\ntext\r\n"},
        {"lines that begin with -- past their bound lose the dashes",
         "Subject: s\r\n\r\n" + Repeated("--b\r\n", 5 * 502),
         "Subject: s\r\n\r\n" + Repeated("--b\r\n", 5 * 500) + "b\r\nb\r\n"},
        {"a message is looked at up to its bound", "Subject: s\r\n\r\n" + std::string(platform::kMaxParsedOctets, 'x'),
         "Subject: s\r\n\r\n" + std::string(platform::kMaxParsedOctets - 14, 'x')},
    };
    // Each case passes one bound. The address case has 601 addresses; 501 are kept, the text ends
    // before the comma after the 501st, and the folded line goes too. The dash case has 502 lines:
    // the first 500 keep their dashes. The octet case's header is 14 octets, so the body keeps
    // kMaxParsedOctets - 14.
    for (const TBoundCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string bounded = platform::BoundMail(c.Message);
        // The texts are long: the first octet where they part and what follows it say enough.
        const std::size_t differs =
            std::mismatch(bounded.begin(), bounded.end(), c.Bounded.begin(), c.Bounded.end()).first - bounded.begin();
        EXPECT_TRUE(bounded == c.Bounded)
            << "the " << bounded.size() << " octets given differ from the " << c.Bounded.size() << " expected at octet "
            << differs << ": " << std::string_view(bounded).substr(differs, 40);
    }
}

}  // namespace
