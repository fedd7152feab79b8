/*
 * Tests the non-visual module's lookup of mail exchangers and its delivery of bounce replies over
 * SMTP. A local DNS server answers from kMxRecords and kHostRecords, and UseDnsServer writes its
 * address into the settings before each TdmNonVisual is built. The delivery tests bind SMTP sinks
 * on loopback addresses at port 25 and send a reply through Send. They then check what each sink
 * got: the connection count, the envelope, the raw bytes on the wire and a view parsed with GMime.
 * A fixed clock pins the Date header, and TZ=UTC fixes its offset.
 */
#include "shared/DmodNonVisual.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/Settings.h"
#include "shared/FirstStart.h"
#include "shared/ReplyTemplate.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using shared::TdmNonVisual;
using testsupport::TSmtpSink;

// The exchangers of the test domains: real names for the lookup, loopback addresses (as names) for delivery.
const std::vector<testsupport::TMxRecord> kMxRecords = {
    {"bounce.test", "127.0.0.20", 20},   {"bounce.test", "127.0.0.10", 10},   //
    {"order.test", "127.0.0.30", 10000}, {"order.test", "127.0.0.31", 1001},  //
    {"twice.test", "127.0.0.40", 30},    {"twice.test", "127.0.0.41", 10},   {"twice.test", "127.0.0.40", 5},
    {"ties.test", "b.mx.test", 10},      {"ties.test", "a.mx.test", 10},     {"ties.test", "c.mx.test", 5},
};
// A domain with an address and no MX record.
const std::vector<testsupport::THostRecord> kHostRecords = {{"bare.test", "127.0.0.1"}};

// Each test calls this before building the TdmNonVisual that should ask that server.
void UseDnsServer(const std::string& address) {
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DnsServerAddress", address);
}

// Its sleeps return at once, so any waiting the module does through the clock costs no time here.
class TFixedClock final : public platform::TClock {
public:
    // Tue, 14 Nov 2023 22:13:20 UTC
    platform::TClockTime Now() override { return std::chrono::system_clock::from_time_t(1700000000); }
    void SleepFor(std::chrono::milliseconds) override {}
    void SleepUntil(platform::TClockTime, platform::TWakeup&) override {}
};

// One address and the exchanger hosts its lookup should yield, best first.
struct TLookupCase {
    const char* Address;
    std::vector<std::string> Expected;  // empty: the lookup fails
};

TEST(MailExchangerLookupTest, OrdersByPreferenceThenNameAndKeepsEachHostOnce) {
    testsupport::TTestUser user;
    testsupport::TDnsServer dns({"test"}, kMxRecords, kHostRecords);
    UseDnsServer(dns.Address());
    // Traced: bounce.test gives 10 before 20. order.test puts 1001 before 10000, although "10000"
    // sorts first as text. twice.test lists .40 at 5 and 30 and .41 at 10, so .40 comes once, then
    // .41. ties.test puts c at 5 first, then a and b, tied at 10, by name.
    const TLookupCase cases[] = {
        {"spammer@bounce.test", {"127.0.0.10", "127.0.0.20"}},
        {"x@order.test", {"127.0.0.31", "127.0.0.30"}},
        {"x@twice.test", {"127.0.0.40", "127.0.0.41"}},
        {"x@ties.test", {"c.mx.test", "a.mx.test", "b.mx.test"}},
        {"bounce.test", {"127.0.0.10", "127.0.0.20"}},  // no "@": the whole text is the domain
        {"x@bare.test", {}},                            // an answer without MX records
        {"x@nowhere.test", {}},                         // NXDOMAIN
        {"x@elsewhere.example", {}},                    // the server refuses
    };
    // One module for all: each lookup starts from an empty list.
    TdmNonVisual module;
    for (const TLookupCase& c : cases) {
        // The result is true exactly when a list came back, and MailExchangers holds that list.
        EXPECT_EQ(module.LookupMailExchangers(c.Address), !c.Expected.empty()) << c.Address;
        EXPECT_EQ(module.MailExchangers(), c.Expected) << c.Address;
    }
}

TEST(MailExchangerLookupTest, AServerGivenWithoutPortIsAskedOnPort53) {
    // Held while probing and using port 53, so other test programs do not race for the fixed port.
    testsupport::TFixedPortLock portLock;
    if (!testsupport::CanBindTcp("127.0.0.153", 53))
        GTEST_SKIP() << "port 53 of 127.0.0.153 cannot be bound here (it needs root and a free port)";
    testsupport::TTestUser user;
    testsupport::TDnsServer dns({"test"}, kMxRecords, kHostRecords, "127.0.0.153", 53);
    UseDnsServer("127.0.0.153");
    TdmNonVisual module;
    EXPECT_TRUE(module.LookupMailExchangers("spammer@bounce.test"));
    EXPECT_EQ(module.MailExchangers(), (std::vector<std::string>{"127.0.0.10", "127.0.0.20"}));
}

TEST(MailExchangerLookupTest, ASilentOrUnusableDnsServerFailsTheLookupPromptly) {
    testsupport::TTestUser user;
    testsupport::TSilentUdpServer silent;
    // Two failures: a UDP server that takes queries and never answers, and a setting that is no
    // address at all.
    for (const std::string& server : {silent.Address(), std::string("not an address")}) {
        UseDnsServer(server);
        TdmNonVisual module;
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(module.LookupMailExchangers("spammer@bounce.test")) << server;
        // SendReply must fail just as quickly, since it meets the same unusable server.
        module.SendReply("MAILER-DAEMON@home.test", "MAILER-DAEMON@home.test", "body", "subject",
                         "spammer@bounce.test");
        // One try of 600 ms for each of the two calls, not c-ares' default of four growing tries (about 9 s).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << server;
        EXPECT_TRUE(module.MailExchangers().empty());
    }
}

TEST(MailExchangerLookupTest, TrySendViaRefusesHostNamesThatAreNotPlain) {
    testsupport::TTestUser user;
    TdmNonVisual module;
    // Nothing built yet, and names that would change the URL or the greeting.
    for (const char* host : {"mx.test", "mx.test/x", "mx.test:2525", "user@mx.test", "mx.test\r\nQUIT", ""}) {
        EXPECT_FALSE(module.TrySendVia(host)) << host;
    }
}

// --- Delivery to real SMTP servers on port 25 of loopback addresses -----------------------------------------

// The decoded view of a received message. Addresses as "name <address>" or the bare address; the body's
// lines each ended by LF, whatever the transfer encoding made of them.
struct TParsedMail {
    std::string From, Sender, To, Subject, Date, MessageId, ContentType, Body;
};

// Takes a string GMime allocated, frees it with g_free and maps null to an empty string.
std::string Owned(char* text) {
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

// Joins mailboxes with ", ". Groups are skipped because only mailboxes carry an address, and an
// empty display name leaves the bare address.
std::string Addresses(InternetAddressList* list) {
    std::string text;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* name = internet_address_get_name(address);
        const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        text += (text.empty() ? "" : ", ") +
                (name != nullptr && name[0] != '\0' ? std::string(name) + " <" + mailbox + ">" : std::string(mailbox));
    }
    return text;
}

// Drops every CR and ensures a final LF, so "a\r\nb" becomes "a\nb\n" whatever line ends the
// decoding produced.
std::string LfLines(std::string text) {
    std::erase(text, '\r');
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// The stream, parser and message are released in reverse order of creation. A message that fails
// to parse leaves every field empty.
TParsedMail Parse(const std::string& content) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(content.data(), content.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    TParsedMail parsed;
    if (message != nullptr) {
        parsed.From = Addresses(g_mime_message_get_from(message));
        parsed.Sender = Addresses(g_mime_message_get_sender(message));
        parsed.To = Addresses(g_mime_message_get_to(message));
        const char* subject = g_mime_message_get_subject(message);
        parsed.Subject = subject != nullptr ? subject : "";
        const char* date = g_mime_object_get_header(GMIME_OBJECT(message), "Date");
        parsed.Date = date != nullptr ? date : "";
        const char* id = g_mime_message_get_message_id(message);
        parsed.MessageId = id != nullptr ? id : "";
        GMimeObject* body = g_mime_message_get_mime_part(message);
        // get_mime_type hands back a newly allocated "type/subtype", hence Owned.
        parsed.ContentType = Owned(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body)));
        // Only a single text part fills Body; a multipart message leaves it empty.
        if (GMIME_IS_TEXT_PART(body)) parsed.Body = LfLines(Owned(g_mime_text_part_get_text(GMIME_TEXT_PART(body))));
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return parsed;
}

// The header block of a raw message, up to its empty line.
std::string HeaderBlock(const std::string& content) { return content.substr(0, content.find("\r\n\r\n") + 2); }

// True when every LF has a CR right before it. An LF at position 0 fails, and text without any LF
// passes.
bool EveryLineEndsWithCrLf(const std::string& content) {
    for (std::size_t i = content.find('\n'); i != std::string::npos; i = content.find('\n', i + 1)) {
        if (i == 0 || content[i - 1] != '\r') return false;
    }
    return true;
}

constexpr const char* kBest = "127.0.0.10";
constexpr const char* kSecond = "127.0.0.20";

class BounceDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::CanBindTcp(kBest, shared::kSmtpPort))
            GTEST_SKIP() << "port 25 of 127.0.0.10 cannot be bound here (it needs root and a free port): the "
                            "delivery to mail exchangers is not tested";
        FDns = std::make_unique<testsupport::TDnsServer>(std::vector<std::string>{"test"}, kMxRecords, kHostRecords);
        UseDnsServer(FDns->Address());
    }

    // Sends as the main window does: the composed sender as both From and Sender.
    void Send(const std::string& from, const std::string& body, const std::string& subject,
              const std::string& recipient, std::chrono::milliseconds smtpTimeout = shared::kSmtpTimeout) {
        // A new module for each send, with the fixed clock and the given SMTP time-out, so a test
        // can shorten the wait on a silent exchanger.
        TdmNonVisual module(FClock, smtpTimeout);
        module.SendReply(from, from, body, subject, recipient);
    }

    // Taken first and held to the end: other test programs wait for port 25 meanwhile.
    testsupport::TFixedPortLock FPortLock;
    testsupport::TTestUser FUser;
    // With TZ at UTC, the Date header carries +0000.
    testsupport::TScopedEnv FTimeZone{"TZ", "UTC"};
    TFixedClock FClock;
    std::unique_ptr<testsupport::TDnsServer> FDns;
};

TEST_F(BounceDeliveryTest, TheDefaultTemplatesReplyArrivesAtTheBestExchanger) {
    testsupport::TTempDir data;
    shared::CreateFilterTables(data.Path() + "/");
    platform::TDatabase database(data.Path() + "/");
    std::string from = "spammer@bounce.test", to = "user@home.test", body, subject = "Cheap watches";
    shared::ComposeFromTemplate(shared::LookupReplyTemplate(database, 1), from, to, "Tue, 14 Nov 2023 10:20:30", body,
                                subject);

    // Both exchangers of bounce.test listen; the best one is preference 10, 127.0.0.10.
    TSmtpSink best(kBest, shared::kSmtpPort), second(kSecond, shared::kSmtpPort);
    Send(from, body, subject, to);

    EXPECT_EQ(second.Connections(), 0);
    std::vector<testsupport::TReceivedMail> mails = best.Received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].MailFrom, "MAILER-DAEMON@home.test");
    EXPECT_EQ(mails[0].RcptTos, "spammer@bounce.test");
    EXPECT_EQ(mails[0].Helo.rfind("EHLO ", 0), 0u) << mails[0].Helo;

    const std::string& content = mails[0].Content;
    EXPECT_TRUE(EveryLineEndsWithCrLf(content));
    // The raw header line is checked as well as the parsed one, to see the display name sent as it
    // stands.
    EXPECT_NE(content.find("\r\nFrom: Mail Delivery Subsystem <MAILER-DAEMON@home.test>\r\n"), std::string::npos)
        << content;
    TParsedMail mail = Parse(content);
    EXPECT_EQ(mail.From, "Mail Delivery Subsystem <MAILER-DAEMON@home.test>");
    EXPECT_EQ(mail.Sender, "Mail Delivery Subsystem <MAILER-DAEMON@home.test>");
    EXPECT_EQ(mail.To, "spammer@bounce.test");
    EXPECT_EQ(mail.Subject, "Returned mail: User unknown");
    // The fixed clock's 1700000000 seconds, shown in UTC.
    EXPECT_EQ(mail.Date, "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_TRUE(mail.MessageId.ends_with("@home.test")) << mail.MessageId;
    EXPECT_EQ(mail.ContentType, "text/plain");
    EXPECT_NE(content.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    // The body as the template has it, the user's address, the domain and the date in place.
    EXPECT_EQ(mail.Body,
              "The original message was received at Tue, 14 Nov 2023 10:20:30\n"
              "\n"
              "   ----- The following addresses had permanent fatal errors -----\n"
              "<user@home.test>\n"
              "\n"
              "   ----- Transcript of session follows -----\n"
              "... while talking to home.test:\n"
              ">>> RCPT To:<user@home.test>\n"
              "<<< 550 <user@home.test>... User unknown\n"
              "550 <user@home.test>... User unknown\n");
}

// The three ways the best exchanger fails in the next test.
enum class TFailure { RejectsRecipient, ClosedPort, SilentAfterConnect };

TEST_F(BounceDeliveryTest, WhenTheBestExchangerFailsTheNextOneGetsTheReply) {
    const std::pair<const char*, TFailure> cases[] = {{"550 at RCPT", TFailure::RejectsRecipient},
                                                      {"closed port", TFailure::ClosedPort},
                                                      {"silent after connect", TFailure::SilentAfterConnect}};
    for (const auto& [name, failure] : cases) {
        std::unique_ptr<TSmtpSink> rejecting;
        std::unique_ptr<testsupport::TSilentTcpServer> silent;
        if (failure == TFailure::RejectsRecipient) rejecting = std::make_unique<TSmtpSink>(kBest, 25, true);
        if (failure == TFailure::SilentAfterConnect)
            silent = std::make_unique<testsupport::TSilentTcpServer>(kBest, shared::kSmtpPort);
        TSmtpSink second(kSecond, shared::kSmtpPort);

        // A short time-out stands for the minute an exchanger gets.
        Send("MAILER-DAEMON@home.test", "body", "subject", "spammer@bounce.test", 1500ms);

        // Every case builds new sinks, so the counts cover only that case.
        EXPECT_EQ(second.Received().size(), 1u) << name;
        if (rejecting) {
            // The rejecting sink was reached once and kept nothing, so the reply moved on to the
            // second exchanger rather than trying the first again.
            EXPECT_EQ(rejecting->Connections(), 1) << name;
            EXPECT_TRUE(rejecting->Received().empty()) << name;
        }
    }
}

TEST_F(BounceDeliveryTest, PreferenceDecidesNotTheNumbersText) {
    // Only pref1001 may receive the reply, because preference is compared as a number.
    TSmtpSink pref10000("127.0.0.30", shared::kSmtpPort), pref1001("127.0.0.31", shared::kSmtpPort);
    Send("MAILER-DAEMON@home.test", "body", "subject", "x@order.test");
    EXPECT_EQ(pref1001.Received().size(), 1u);
    EXPECT_EQ(pref10000.Connections(), 0);
}

TEST_F(BounceDeliveryTest, EveryExchangerRefusingSendsNothingAndTriesEachHostOnce) {
    // 127.0.0.40 is listed at 5 and at 30, 127.0.0.41 at 10: three records, two hosts.
    TSmtpSink twice("127.0.0.40", shared::kSmtpPort, true), once("127.0.0.41", shared::kSmtpPort, true);
    Send("MAILER-DAEMON@home.test", "body", "subject", "x@twice.test");
    // One connection each, although .40 appears in two records.
    EXPECT_EQ(twice.Connections(), 1);
    EXPECT_EQ(once.Connections(), 1);
    EXPECT_TRUE(twice.Received().empty());
    EXPECT_TRUE(once.Received().empty());
}

struct TUnsafeCase {
    const char* Name;
    const char* From;
    const char* Recipient;
};

TEST_F(BounceDeliveryTest, UnsafeAddressesAndNamesAreNeverSent) {
    TSmtpSink best(kBest, shared::kSmtpPort), second(kSecond, shared::kSmtpPort);
    const TUnsafeCase cases[] = {
        {"recipient with CR LF and a command", "MAILER-DAEMON@home.test",
         "spammer@bounce.test\r\nRCPT TO:<victim@bounce.test>"},
        {"recipient closing the bracket", "MAILER-DAEMON@home.test", "spammer@bounce.test>\r\nRSET"},
        {"recipient with a bare LF", "MAILER-DAEMON@home.test", "spammer@bounce.test\nDATA"},
        {"recipient with a display name", "MAILER-DAEMON@home.test", "Spammer <spammer@bounce.test>"},
        {"recipient with a space", "MAILER-DAEMON@home.test", "spam mer@bounce.test"},
        {"recipient with a quoted local part", "MAILER-DAEMON@home.test", "\"spammer\"@bounce.test"},
        {"sender address with CR LF", "Mail <MAILER-DAEMON@home.test\r\nRCPT TO:<victim@bounce.test>>",
         "spammer@bounce.test"},
        {"sender name with CR LF", "Mail\r\nBcc: victim@bounce.test <MAILER-DAEMON@home.test>", "spammer@bounce.test"},
        {"sender name with a tab", "Mail\tDelivery <MAILER-DAEMON@home.test>", "spammer@bounce.test"},
        {"sender name only", "Mail Delivery Subsystem", "spammer@bounce.test"},
        {"sender address with two @", "MAILER-DAEMON@home.test@bounce.test", "spammer@bounce.test"},
    };
    // Each case would put CR or LF, a closing '>', a display name, a space or quotes into the
    // recipient, or give a sender with CR LF, a tab, no address or two '@'. None of them may even
    // open a connection.
    for (const TUnsafeCase& c : cases) Send(c.From, "body", "subject", c.Recipient);
    EXPECT_EQ(best.Connections() + second.Connections(), 0);

    // The same servers take a safe reply.
    Send("Mail Delivery Subsystem <MAILER-DAEMON@home.test>", "body", "subject", "spammer@bounce.test");
    EXPECT_EQ(best.Received().size(), 1u);
}

struct TTextCase {
    const char* Name;
    const char* SenderName;
    const char* Subject;
    const char* Body;
    const char* ExpectedBody;  // decoded, each line ended by LF
};

TEST_F(BounceDeliveryTest, TemplateTextsTravelEncodedAndWhole) {
    const TTextCase cases[] = {
        {"dots and a command at the start of lines", "Mail Delivery Subsystem", "Returned mail",
         "first\r\n.\r\n..two dots\nQUIT\rlast", "first\n.\n..two dots\nQUIT\nlast\n"},
        {"non-ASCII texts", "Zustellsystem \xC3\x84rger, \"intern\"",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x94 unbekannt",
         "Empf\xC3\xA4nger unbekannt\r\n\xE2\x82\xAC 5", "Empf\xC3\xA4nger unbekannt\n\xE2\x82\xAC 5\n"},
        {"a line break in the subject", "Mail Delivery Subsystem", "Returned mail\r\nBcc: victim@bounce.test", "body",
         "body\n"},
    };
    for (const TTextCase& c : cases) {
        // A new sink for each case, so Received holds only that case's mail.
        TSmtpSink best(kBest, shared::kSmtpPort);
        Send(std::string(c.SenderName) + " <MAILER-DAEMON@home.test>", c.Body, c.Subject, "spammer@bounce.test");
        std::vector<testsupport::TReceivedMail> mails = best.Received();
        ASSERT_EQ(mails.size(), 1u) << c.Name;
        const std::string& content = mails[0].Content;
        EXPECT_EQ(mails[0].RcptTos, "spammer@bounce.test") << c.Name;
        // No byte has its high bit set, so non-ASCII names, subjects and bodies must have been
        // encoded for the wire.
        EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](char ch) { return (ch & 0x80) == 0; }))
            << c.Name << ": every byte on the wire is ASCII";
        EXPECT_TRUE(EveryLineEndsWithCrLf(content)) << c.Name;
        // The CR LF in the subject must not start a Bcc header of its own within the header block.
        EXPECT_EQ(HeaderBlock(content).find("\nBcc:"), std::string::npos) << content;
        TParsedMail mail = Parse(content);
        EXPECT_EQ(mail.From, std::string(c.SenderName) + " <MAILER-DAEMON@home.test>") << c.Name;
        EXPECT_EQ(mail.Subject, c.Subject) << c.Name;
        // The lines "." and "..two dots" come back unchanged, so dot-stuffing was added and then
        // removed. A bare CR and a bare LF both end a line.
        EXPECT_EQ(mail.Body, c.ExpectedBody) << c.Name;
    }
}

}  // namespace
