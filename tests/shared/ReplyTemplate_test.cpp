/*
 * Tests the reply-template code in three parts: ReplacePlaceholder's single left-to-right pass,
 * LookupReplyTemplate's reading of replymessages rows, and ComposeFromTemplate's turning of a row
 * into the sender, subject and body of a reply to a junk message. The fixture creates a first
 * start's tables in a temporary data directory and opens that directory as a database. Tests then
 * add rows with InsertTemplate and compose a reply through Compose. The expected values show
 * several rules: the reply is addressed back to the junk sender, $DOMAIN is the part of the user's
 * address after '@' (or the whole address when there is none), and placeholders are filled in the
 * order domain, email, date.
 */
#include "shared/ReplyTemplate.h"

#include <gtest/gtest.h>

#include "shared/FirstStart.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace shared;

// One ReplacePlaceholder case: the text, the value put in place of $EMAIL, and the whole expected
// result.
struct TReplaceCase {
    const char* Text;
    const char* Value;
    const char* Expected;
};

// The cases pin down a single scan. "$EMAILEMAIL" with value "$" gives "$EMAIL" because scanning
// resumes after the inserted "$". "$EMAILS" gives "vS" because a match only needs the placeholder
// as a prefix, not as a whole word.
TEST(ReplacePlaceholderTest, ReplacesLeftToRightAndNeverSearchesWhatItInserted) {
    const TReplaceCase cases[] = {
        {"", "v", ""},
        {"no placeholder here", "v", "no placeholder here"},
        {"<$EMAIL> and <$EMAIL>", "u@d.test", "<u@d.test> and <u@d.test>"},
        {"$EMAIL", "$EMAIL@d.test", "$EMAIL@d.test"},  // the value holds the placeholder itself
        {"$EMAILEMAIL", "$", "$EMAIL"},                // nor is it searched together with what follows it
        {"$$EMAIL", "v", "$v"},
        {"$EMAIL$EMAIL", "v", "vv"},
        {"$EMAILS", "v", "vS"},
        {"$email $Email", "v", "$email $Email"},  // the letter case counts
        {"$EMAI", "v", "$EMAI"},
        {"end $", "v", "end $"},
    };
    for (const TReplaceCase& c : cases) {
        // Streaming c.Text names the failing case, since all the cases share one test.
        EXPECT_EQ(ReplacePlaceholder(c.Text, kPlaceholderEmail, c.Value), c.Expected) << c.Text;
    }
}

// Passed to ComposeFromTemplate as the text that $DATETIME becomes; kDefaultBodyForUser shows it
// at the start of the default body.
constexpr const char* kDateText = "Tue, 14 Nov 2023 10:20:30";
constexpr const char* kDefaultBodyForUser =
    "The original message was received at Tue, 14 Nov 2023 10:20:30\r\n"
    "\r\n"
    "   ----- The following addresses had permanent fatal errors -----\r\n"
    "<user@home.test>\r\n"
    "\r\n"
    "   ----- Transcript of session follows -----\r\n"
    "... while talking to home.test:\r\n"
    ">>> RCPT To:<user@home.test>\r\n"
    "<<< 550 <user@home.test>... User unknown\r\n"
    "550 <user@home.test>... User unknown";

// The data directory's database with the tables a first start makes: replymessages holds the default row 1.
class ReplyTemplateTest : public ::testing::Test {
protected:
    // The order matters: the tables must exist in the directory before TDatabase opens it, so
    // every lookup in a test finds replymessages with its default row 1.
    ReplyTemplateTest() {
        shared::CreateFilterTables(DataDirectory());
        FDatabase = std::make_unique<platform::TDatabase>(DataDirectory());
    }
    // The directory with a trailing slash, which is the form both CreateFilterTables and TDatabase
    // are given here.
    std::string DataDirectory() const { return FDir.Path() + "/"; }

    // Binds every column by name. Row 1 already exists after a first start, so the tests insert
    // other ids.
    void InsertTemplate(int id, const char* senderName, const char* senderEmail, const char* subject,
                        const char* body) {
        SQLite::Statement insert = FDatabase->Prepare(
            "insert into replymessages (ID, SenderName, SenderEmail, Subject, Body) "
            "values (:ID, :SenderName, :SenderEmail, :Subject, :Body)");
        insert.bind(":ID", id);
        insert.bind(":SenderName", senderName);
        insert.bind(":SenderEmail", senderEmail);
        insert.bind(":Subject", subject);
        insert.bind(":Body", body);
        insert.exec();
    }

    struct TReply {
        std::string From, To, Body, Subject;
    };
    // What ComposeReply makes of template `id` for a junk message from spammer@junk.test to `to`.
    TReply Compose(int id, std::string to = "user@home.test", std::string subject = "Cheap $EMAIL at $DOMAIN") {
        TReply reply{"spammer@junk.test", std::move(to), "", std::move(subject)};
        ComposeFromTemplate(LookupReplyTemplate(*FDatabase, id), reply.From, reply.To, kDateText, reply.Body,
                            reply.Subject);
        return reply;
    }

    testsupport::TTempDir FDir;
    std::unique_ptr<platform::TDatabase> FDatabase;
};

// Row 1 comes from the first start. Row 7, inserted with only its ID, shows that NULL columns are
// read as empty strings. Id 2 has no row, so the lookup gives an empty optional instead of
// throwing.
TEST_F(ReplyTemplateTest, LooksUpTheRowByItsIdAndReadsNullsAsEmpty) {
    std::optional<TReplyTemplate> row = LookupReplyTemplate(*FDatabase, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->SenderName, "Mail Delivery Subsystem");
    EXPECT_EQ(row->SenderEmail, "MAILER-DAEMON@$DOMAIN");
    EXPECT_EQ(row->Subject, "Returned mail: User unknown");
    // Only the stored body's length is checked here; its composed form is checked against
    // kDefaultBodyForUser.
    EXPECT_EQ(row->Body.size(), 290u);

    FDatabase->Execute("insert into replymessages (ID) values (7)");
    row = LookupReplyTemplate(*FDatabase, 7);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->SenderName + row->SenderEmail + row->Subject + row->Body, "");

    EXPECT_FALSE(LookupReplyTemplate(*FDatabase, 2));
}

// Without CreateFilterTables the database has no replymessages table, and the SQLite::Exception
// passes out of LookupReplyTemplate to the caller.
TEST(ReplyTemplateStoreTest, AMissingTableReachesTheCaller) {
    testsupport::TTempDir dir;
    platform::TDatabase empty(dir.Path() + "/");
    EXPECT_THROW(LookupReplyTemplate(empty, 1), SQLite::Exception);
}

struct TComposeCase {
    const char* Name;
    int TemplateId;
    const char* ExpectedFrom;
    const char* ExpectedSubject;
    const char* ExpectedBody;
};

// Rows 2 to 4 each leave columns empty. A sender name alone becomes From without angle brackets,
// an address alone is used bare, and with neither From stays the junk sender. An empty subject
// keeps the caller's subject, and an empty body gives an empty body.
TEST_F(ReplyTemplateTest, FillsSenderSubjectAndBodyFromTheTemplate) {
    InsertTemplate(2, "Postmaster", "", "Undeliverable: $EMAIL", "Dear $EMAIL, $DOMAIN knows no such user.");
    InsertTemplate(3, "", "MAILER-DAEMON@$DOMAIN", "", "");
    InsertTemplate(4, "", "", "", "sent $DATETIME");
    const TComposeCase cases[] = {
        {"both names", 1, "Mail Delivery Subsystem <MAILER-DAEMON@home.test>", "Returned mail: User unknown",
         kDefaultBodyForUser},
        {"only the name", 2, "Postmaster", "Undeliverable: user@home.test",
         "Dear user@home.test, home.test knows no such user."},
        {"only the address, no subject or body", 3, "MAILER-DAEMON@home.test", "Cheap user@home.test at home.test", ""},
        {"no sender", 4, "spammer@junk.test", "Cheap user@home.test at home.test", "sent Tue, 14 Nov 2023 10:20:30"},
        // The junk sender, the junk subject and the caller's empty body, with the placeholders still replaced.
        {"row missing", 9, "spammer@junk.test", "Cheap user@home.test at home.test", ""},
    };
    for (const TComposeCase& c : cases) {
        TReply reply = Compose(c.TemplateId);
        EXPECT_EQ(reply.From, c.ExpectedFrom) << c.Name;
        // Every case expects the reply to go to the junk sender, whatever the template holds.
        EXPECT_EQ(reply.To, "spammer@junk.test") << c.Name;
        EXPECT_EQ(reply.Subject, c.ExpectedSubject) << c.Name;
        EXPECT_EQ(reply.Body, c.ExpectedBody) << c.Name;
    }
}

TEST_F(ReplyTemplateTest, AUserAddressHoldingAPlaceholderIsInsertedOnce) {
    TReply reply = Compose(1, "$EMAIL@home.test");
    EXPECT_EQ(reply.Body,
              "The original message was received at Tue, 14 Nov 2023 10:20:30\r\n"
              "\r\n"
              "   ----- The following addresses had permanent fatal errors -----\r\n"
              "<$EMAIL@home.test>\r\n"
              "\r\n"
              "   ----- Transcript of session follows -----\r\n"
              "... while talking to home.test:\r\n"
              ">>> RCPT To:<$EMAIL@home.test>\r\n"
              "<<< 550 <$EMAIL@home.test>... User unknown\r\n"
              "550 <$EMAIL@home.test>... User unknown");
    EXPECT_EQ(reply.From, "Mail Delivery Subsystem <MAILER-DAEMON@home.test>");
}

// "localuser" has no '@', so $DOMAIN becomes the whole address, giving MAILER-DAEMON@localuser.
TEST_F(ReplyTemplateTest, ARecipientWithoutAtIsItsOwnDomain) {
    TReply reply = Compose(1, "localuser");
    EXPECT_EQ(reply.From, "Mail Delivery Subsystem <MAILER-DAEMON@localuser>");
    EXPECT_NE(reply.Body.find("... while talking to localuser:\r\n>>> RCPT To:<localuser>\r\n"), std::string::npos);
}

// Trace: To "u@$EMAIL.test" gives the domain "$EMAIL.test", so SenderEmail "$DOMAIN" first becomes
// "$EMAIL.test". The email pass then turns its "$EMAIL" into "u@$EMAIL.test", giving
// "u@$EMAIL.test.test". Subject "$DATETIME" becomes the date text "$DOMAIN", which no later pass
// touches.
TEST_F(ReplyTemplateTest, PlaceholdersAreReplacedDomainThenEmailThenDateTime) {
    // The domain's value goes in first and the "$EMAIL" pass sees it; the date goes in last and no pass
    // sees it.
    InsertTemplate(2, "", "$DOMAIN", "$DATETIME", "");
    TReply reply{"spammer@junk.test", "u@$EMAIL.test", "", ""};
    ComposeFromTemplate(LookupReplyTemplate(*FDatabase, 2), reply.From, reply.To, "$DOMAIN", reply.Body, reply.Subject);
    EXPECT_EQ(reply.From, "u@$EMAIL.test.test");
    EXPECT_EQ(reply.Subject, "$DOMAIN");
}

}  // namespace
