// Reading a message through the mail client's Extended MAPI library, the reply's date text, the sender's
// domain and the Active flags of the settings.

#include "outlook/MessageFields.h"

#include <gtest/gtest.h>

#include "outlook/host/HostModel.h"
#include "outlook/host/Mapi32.h"
#include "platform/Settings.h"
#include "testsupport/TestSupport.h"

namespace {

using outlook::host::FileTimeFromUnix;

struct TDateCase {
    // Seconds are turned into a FILETIME through FileTimeFromUnix before each call.
    int64_t Seconds;  // since 1970, UTC
    const char* Expected;
};

TEST(ReplyDateTextTest, TheTimeAsStoredInTwoSecondStepsWithinTheDosYears) {
    // The C locale fixes the weekday and month names the formatter writes.
    testsupport::TScopedEnv locale("LC_ALL", "C");
    // Not turned into local time, whatever the zone.
    testsupport::TScopedEnv zone("TZ", "America/New_York");
    // The DOS date range runs from 1980 through 2107 in two-second steps; for example, 4354819199
    // is 23:59:59 on the last day and prints as 23:59:58.
    const TDateCase cases[] = {
        {1699957231, "Tue, 14 Nov 2023 10:20:30"},  // an odd second goes down to the even one
        {1699957230, "Tue, 14 Nov 2023 10:20:30"},
        {315532800, "Tue, 01 Jan 1980 00:00:00"},   // the first DOS time
        {315532799, ""},                            // 1979
        {4354819199, "Sat, 31 Dec 2107 23:59:58"},  // the last one
        {4354819200, ""},                           // 2108
        {0, ""},
    };
    for (const TDateCase& c : cases)
        EXPECT_EQ(outlook::ReplyDateText(FileTimeFromUnix(c.Seconds)), c.Expected) << c.Seconds;
    // A zero FILETIME falls before 1980 and gives empty text.
    EXPECT_EQ(outlook::ReplyDateText({0, 0}), "");  // 1601
    // The largest FILETIME, far past 2107, also gives empty text.
    EXPECT_EQ(outlook::ReplyDateText({0xFFFFFFFFu, 0xFFFFFFFFu}), "");
}

// The split is at the first at sign, so "a@b@c" gives "b@c"; with no at sign, or nothing after it,
// the domain is empty.
TEST(SenderDomainTest, TheTextAfterTheFirstAtSign) {
    const std::pair<const char*, const char*> cases[] = {
        {"user@example.com", "example.com"}, {"localuser", ""}, {"", ""}, {"a@b@c", "b@c"}, {"@x", "x"}, {"x@", ""}};
    for (const auto& [address, domain] : cases) EXPECT_EQ(outlook::SenderDomain(address), domain) << address;
}

// One host message with fixed fields; ReceivedBy is present but empty while DisplayTo is never
// set, so a read can tell empty text apart from a missing property.
class MapiSessionTest : public ::testing::Test {
protected:
    mapi::IMessage* Message() { return FMessage.Get(); }
    outlook::TMapiFunctions FMapi;
    static outlook::host::TMessage Fields() {
        outlook::host::TMessage fields;
        fields.Subject = "Subject line";
        fields.SenderAddress = "sender@x.test";
        fields.ReceivedBy = "";
        // Seven seconds after 1970, checked only by comparing the low FILETIME word read back.
        fields.CreationTime = FileTimeFromUnix(7);
        return fields;
    }
    // Built from Fields() when the fixture is constructed; tests may change its Fields afterwards.
    outlook::host::TRef<outlook::host::THostMessage> FMessage =
        com::MakeComObject<outlook::host::THostMessage>(Fields());
};

TEST_F(MapiSessionTest, EachPropertyIsReadWithItsOwnCallAndEveryValueIsGivenBack) {
    // The counts are global to the host MAPI library, so only differences from this snapshot are
    // checked.
    const mapi::TMapiCallCounts before = *MAPIHostCallCounts();
    {
        // The session lives in this block, so its one Uninitialize has happened before the final
        // counts are read.
        outlook::TMapiSession session(FMapi);
        EXPECT_EQ(MAPIHostCallCounts()->OpenSessions, before.OpenSessions + 1);
        EXPECT_EQ(session.ReadText(Message(), mapi::PR_SUBJECT), "Subject line");
        EXPECT_EQ(session.ReadText(Message(), mapi::PR_SENDER_EMAIL_ADDRESS), "sender@x.test");
        EXPECT_EQ(session.ReadText(Message(), mapi::PR_DISPLAY_TO), std::nullopt);
        EXPECT_EQ(session.ReadText(Message(), mapi::PR_RECEIVED_BY_EMAIL_ADDRESS), "");
        std::optional<mapi::FILETIME> created = session.ReadTime(Message(), mapi::PR_CREATION_TIME);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->dwLowDateTime, FileTimeFromUnix(7).dwLowDateTime);
        // A property asked for as the wrong type is not read at all.
        EXPECT_EQ(session.ReadText(Message(), mapi::PR_CREATION_TIME), std::nullopt);
        EXPECT_EQ(session.ReadTime(Message(), mapi::PR_SUBJECT), std::nullopt);
        EXPECT_EQ(session.ReadText(nullptr, mapi::PR_SUBJECT), std::nullopt);
    }
    const mapi::TMapiCallCounts& after = *MAPIHostCallCounts();
    EXPECT_EQ(after.Initialize - before.Initialize, 1);
    EXPECT_EQ(after.Uninitialize - before.Uninitialize, 1);
    // Five reads reached MAPI: subject, sender, display-to, received-by and creation time; the
    // wrong-type and null-message requests made none.
    EXPECT_EQ(after.GetOneProp - before.GetOneProp, 5);
    // Four buffers were freed for five reads, because the missing display-to property returned
    // none, and OpenBuffers shows nothing was left allocated.
    EXPECT_EQ(after.FreeBuffer - before.FreeBuffer, 4);
    EXPECT_EQ(after.OpenBuffers, before.OpenBuffers);
    EXPECT_EQ(after.OpenSessions, before.OpenSessions);
}

TEST_F(MapiSessionTest, ANumberWrittenOnTheMessageIsReadBackAndOnlyNumbersAreWrittenSo) {
    outlook::TMapiSession session(FMapi);
    // The property is absent until written.
    EXPECT_EQ(session.ReadNumber(Message(), mapi::PR_VARNOK_MOVED), std::nullopt);
    EXPECT_TRUE(outlook::WriteNumber(Message(), mapi::PR_VARNOK_MOVED, 1));
    EXPECT_EQ(session.ReadNumber(Message(), mapi::PR_VARNOK_MOVED), 1);
    EXPECT_EQ(session.ReadNumber(Message(), mapi::PR_SUBJECT), std::nullopt);
    // WriteNumber refuses a text property, and the subject read afterwards shows the refused write
    // left it unchanged.
    EXPECT_FALSE(outlook::WriteNumber(Message(), mapi::PR_SUBJECT, 1));
    EXPECT_EQ(session.ReadText(Message(), mapi::PR_SUBJECT), "Subject line");
    EXPECT_FALSE(outlook::WriteNumber(nullptr, mapi::PR_VARNOK_MOVED, 1));
}

// The text is the stored transport header when there is one, otherwise From and Subject lines
// built from the given sender and subject; a header not ending in a blank line gets "\r\n\r\n"
// added before the body.
TEST_F(MapiSessionTest, TheWholeTextIsTheTransportsHeaderOrOneOfSenderAndSubjectThenTheBody) {
    struct TCase {
        const char* Name;
        std::optional<std::string> Headers, Body;
        const char* Text;
    } cases[] = {
        {"header as received", "From: a@b.test\r\nSubject: Hi\r\n\r\n", "Body\r\n",
         "From: a@b.test\r\nSubject: Hi\r\n\r\nBody\r\n"},
        {"header without its line break", "Received: x\nFrom: a@b.test", "Body",
         "Received: x\nFrom: a@b.test\r\n\r\nBody"},
        {"no header kept", std::nullopt, "Cheap pills",
         "From: sender@x.test\r\nSubject: Subject line\r\n\r\nCheap pills"},
        {"neither header nor body", std::nullopt, std::nullopt, "From: sender@x.test\r\nSubject: Subject line\r\n\r\n"},
    };
    outlook::TMapiSession session(FMapi);
    for (const TCase& c : cases) {
        // The same message and session are reused across cases, with only its header and body
        // swapped.
        FMessage->Fields.Headers = c.Headers;
        FMessage->Fields.Body = c.Body;
        EXPECT_EQ(outlook::WholeMessageText(session, Message(), "sender@x.test", "Subject line"), c.Text) << c.Name;
    }
}

TEST_F(MapiSessionTest, WithoutTheMailClientsMapiNoSessionStarts) {
    const mapi::TMapiCallCounts before = *MAPIHostCallCounts();
    // A function table with one entry cleared, so the session constructor throws before calling
    // Initialize.
    outlook::TMapiFunctions incomplete;
    incomplete.HrGetOneProp = nullptr;
    EXPECT_THROW(outlook::TMapiSession{incomplete}, com::TComError);
    EXPECT_EQ(MAPIHostCallCounts()->Initialize, before.Initialize);
}

TEST(WriteActiveFlagTest, EachKindWritesItsOwnSectionAndOtherKindsWriteNothing) {
    testsupport::TTestUser user;
    // Kinds 0, 1 and 2 map to the POP3, Outlook and Outlook Express sections.
    const std::pair<int32_t, std::string_view> kinds[] = {
        {0, platform::kSectionPop3}, {1, platform::kSectionOutlook}, {2, platform::kSectionOutlookExpress}};
    for (const auto& [kind, section] : kinds) {
        outlook::WriteActiveFlag(kind, true);
        EXPECT_EQ(platform::TSettingsSection::ForReading(section).ReadText("Active"), "1") << kind;
        outlook::WriteActiveFlag(kind, false);
        EXPECT_EQ(platform::TSettingsSection::ForReading(section).ReadText("Active"), "0") << kind;
    }
    const std::string settings = testsupport::ReadFile(user.UserRegFile());
    // Kinds outside 0 to 2 leave the user's registry file byte-identical.
    for (int32_t kind : {-1, 3, 1000}) outlook::WriteActiveFlag(kind, true);
    EXPECT_EQ(testsupport::ReadFile(user.UserRegFile()), settings);
}

}  // namespace
