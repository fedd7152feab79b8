#include "imap/MailboxName.h"

#include <gtest/gtest.h>

namespace {

using imap::DecodeMailboxName;
using imap::EncodeMailboxName;

TEST(MailboxNameTest, RoundTripsBetweenUtf8AndModifiedUtf7) {
    struct TCase {
        const char* Utf8;
        const char* Wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"&&", "&-&-"},
        // RFC 3501's own example: a run of two characters, then ASCII, then a run again.
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
        {"Gel\xc3\xb6scht/\xc3\x84lter", "Gel&APY-scht/&AMQ-lter"},
        // Beyond the basic plane: a surrogate pair.
        {"Mail \xf0\x9f\x93\xa7", "Mail &2D3c5w-"},
        // A control character is no printable ASCII: it goes in base64 too.
        {"a\tb", "a&AAk-b"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Wire);
        EXPECT_EQ(EncodeMailboxName(c.Utf8), c.Wire);
        EXPECT_EQ(DecodeMailboxName(c.Wire), c.Utf8);
    }
}

TEST(MailboxNameTest, RefusesEveryFormButTheOne) {
    const char* wires[] = {
        "a&b",         // "&" without its "-"
        "&Jjo!-",      // an octet outside the alphabet
        "&AGE-",       // "a" encoded, which stands for itself
        "&U,BTFw",     // no end
        "&U,BTFx-",    // bits left over that are not zero
        "&2D0-",       // a lone high surrogate
        "&3nA-",       // a lone low surrogate
        "&APw-&APw-",  // two runs side by side
        "caf\xc3\xa9", // raw 8-bit octets
        "&-&",         // an "&" at the end
    };
    for (const char* wire : wires) {
        SCOPED_TRACE(wire);
        EXPECT_FALSE(DecodeMailboxName(wire));
    }
    for (const char* utf8 : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SCOPED_TRACE(utf8);
        EXPECT_FALSE(EncodeMailboxName(utf8));  // cut short, overlong, a surrogate, beyond U+10FFFF
    }
}

}  // namespace
