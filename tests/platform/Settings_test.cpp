/*
 * Checks typed settings stored as text in named registry sections, and two helpers that fold case
 * for ASCII only. Reading converts the stored text back to the asked-for type. The caller's
 * default comes back when the text is missing or is not a plain decimal integer that fits in
 * int32_t.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include "platform/Text.h"
#include "testsupport/TestSupport.h"

namespace {

using platform::TSettingsSection;

TEST(SettingsTest, StoredFormsReadAsTheirTypeOrTheDefault) {
    testsupport::TTestUser user;
    struct TCase {
        const char* Stored;
        bool AsBool;        // read with the default false
        int32_t AsInteger;  // read with the default 7
    } cases[] = {
        {"1", true, 1}, {"0", false, 0},  {"2", true, 2},    {"-1", true, -1},          {"x", false, 7},
        {"", false, 7}, {" 1", false, 7}, {"1.5", false, 7}, {"99999999999", false, 7}, {"+3", true, 3},
    };
    TSettingsSection writer = TSettingsSection::ForWriting(platform::kSectionPop3);
    ASSERT_TRUE(writer.IsOpen());
    // Each value is stored under V followed by its own text, so the empty case is stored under the
    // name V.
    for (const TCase& c : cases) ASSERT_TRUE(writer.WriteText(std::string("V") + c.Stored, c.Stored));

    // Reading with "POP3" finds the section written through kSectionPop3, because section names
    // ignore case.
    TSettingsSection reader = TSettingsSection::ForReading("POP3");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Stored);
        // A bool reads true for any nonzero integer, as "2", "-1" and "+3" show. Text that is not
        // an integer gives the default, such as a leading space, a decimal point, or 99999999999,
        // which is too large for int32_t.
        EXPECT_EQ(reader.ReadBool(std::string("V") + c.Stored, false), c.AsBool);
        EXPECT_EQ(reader.ReadInteger(std::string("V") + c.Stored, 7), c.AsInteger);
    }
    EXPECT_TRUE(reader.ReadBool("Missing", true));
    EXPECT_EQ(reader.ReadText("Missing", "JUNKMAIL:"), "JUNKMAIL:");
}

TEST(SettingsTest, WritersStoreBooleansAsOneAndZero) {
    testsupport::TTestUser user;
    TSettingsSection writer = TSettingsSection::ForWriting(platform::kSectionOutlookExpress);
    ASSERT_TRUE(writer.WriteBool("Active", true));
    ASSERT_TRUE(writer.WriteInteger("FilterActive", 13));
    std::string text = testsupport::ReadFile(user.UserRegFile());
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Outlook Express]\r\n\"Active\"=\"1\"\r\n"
                        "\"FilterActive\"=\"13\""),
              std::string::npos)
        << text;
}

TEST(SettingsTest, MissingKeyGivesDefaultsAndCreatesNothing) {
    testsupport::TTestUser user;
    TSettingsSection reader = TSettingsSection::ForReading(platform::kSectionMain);
    // With no key the reader is not open, yet it still answers every read with the caller's
    // default.
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.ReadInteger("HandleSpam", 2), 2);
    // The user's registry file reads as empty, so opening for reading wrote nothing.
    EXPECT_TRUE(testsupport::ReadFile(user.UserRegFile()).empty());
}

TEST(TextTest, UpperCasingTouchesOnlyTheLettersAToZ) {
    EXPECT_EQ(platform::UpperAscii("abz AZ 09 \xe9\xff-_~"), "ABZ AZ 09 \xe9\xff-_~");
    EXPECT_TRUE(platform::EqualsNoCase("Sender@Example.COM", "sender@example.com"));
    // Bytes above 127 are not folded, so these two differ.
    EXPECT_FALSE(platform::EqualsNoCase("\xe9", "\xc9"));
}

}  // namespace
