// The preview as a mail program reads a message: what PreviewMessage makes of real MIME, and what the message
// views then show of it (the viewer's rendered text, the header labels, the attachments and their saving).

#include "mainwindow/MessagePreview.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTreeWidget>

#include "WindowFixture.h"
#include "mainwindow/FrameMessages.h"
#include "shared/MessageBox.h"

namespace {

using mainwindow::PreviewMessage;
using mainwindow::TMessagePreview;

// "Hallo Alice, die Übergabe ist um 9 Uhr." in UTF-8, base64.
const std::string kBase64Mail =
    "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@work.example>\r\nTo: alice@home.example\r\n"
    "Subject: =?utf-8?b?VHJlZmZlbiBhbSBNb250YWc=?=\r\nDate: Mon, 06 May 2024 09:15:00 +0200\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "SGFsbG8gQWxpY2UsIGRpZSDDnGJlcmdhYmUgaXN0IHVtIDkgVWhyLg==\r\n";

const std::string kPlainMail =
    "From: Bob <bob@work.example>\r\nTo: Dan <dan@home.example>\r\nSubject: Budget\r\n\r\n"
    "please send the report to <carol@work.example> before Friday.\r\n"
    "5 < 7 and the team's budget is fine & settled.\r\n\r\nSee https://intranet.example/budget?q=1&r=2.\r\n";

// The bytes of the attachment, binary: base64 in the message.
const std::string kPdfBytes = std::string("%PDF-1.4\n\x00\xFF\x80 end", 16);
const std::string kAttachmentMail =
    "From: office@work.example\r\nTo: alice@home.example\r\nSubject: Minutes\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\npreamble\r\n"
    "--MIX\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
    "--ALT\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe minutes, attached.\r\n"
    "--ALT\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<p>The <b>minutes</b>, attached. Gr=FC=DFe</p>\r\n--ALT--\r\n"
    "--MIX\r\nContent-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"=?utf-8?q?Protokoll_M=C3=A4rz.pdf?=\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKAP+AIGVuZA==\r\n"
    "--MIX\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
    "--MIX--\r\n";

// Renders the preview's HTML the way a viewer would and returns only the visible text. Tests can
// then compare what a reader sees instead of the exact markup. For example, "<p>Buy
// <b>now</b></p>" comes back as "Buy now ", as the HTML case below expects.
std::string Shown(const std::string& html) {
    QTextDocument document;
    document.setHtml(QString::fromStdString(html));
    return document.toPlainText().toStdString();
}

// The expected date comes from epoch seconds through QDateTime's local-time formatting.
// PreviewMessage must therefore show the Date header in the machine's own zone as yyyy-MM-dd
// HH:mm, and the check holds in whatever zone the test runs. Cc and Reply-To are absent here, so
// both must come back empty rather than fail.
TEST(PreviewMessageTest, TheHeaderFieldsAreDecoded) {
    const TMessagePreview preview = PreviewMessage(kBase64Mail);
    EXPECT_EQ(preview.From, "Jörg Müller <joerg@work.example>");
    EXPECT_EQ(preview.To, "alice@home.example");
    EXPECT_EQ(preview.Subject, "Treffen am Montag");
    EXPECT_EQ(preview.Date, QDateTime::fromSecsSinceEpoch(1714979700).toString("yyyy-MM-dd HH:mm").toStdString());
    EXPECT_EQ(preview.Cc, "");
    EXPECT_EQ(preview.ReplyTo, "");

    // One message carries several recipients, a Cc, a Reply-To, a subject made of two encoded
    // words in different charsets, and a Date header that cannot be parsed.
    const TMessagePreview many = PreviewMessage(
        "From: a@x.example\r\nTo: =?iso-8859-1?q?Ren=E9?= <rene@x.example>, b@x.example\r\nCc: c@x.example\r\n"
        "Reply-To: back@x.example\r\nSubject: =?iso-8859-1?q?Caf=E9?= =?utf-8?b?w6kgdHJlcw==?=\r\n"
        "Date: not a date\r\n\r\nx\r\n");
    EXPECT_EQ(many.To, "René <rene@x.example>, b@x.example");
    // ToAddress holds only the bare address of the first recipient, without its display name,
    // while To keeps the whole decoded list.
    EXPECT_EQ(many.ToAddress, "rene@x.example");
    EXPECT_EQ(many.Cc, "c@x.example");
    EXPECT_EQ(many.ReplyTo, "back@x.example");
    // The whitespace between two adjacent encoded words is dropped when they are joined, so the
    // Latin-1 word and the UTF-8 word meet with no space between them.
    EXPECT_EQ(many.Subject, "Caféé tres");
    // A Date header that does not parse gives an empty Date rather than a guessed or default time.
    EXPECT_EQ(many.Date, "");
}

TEST(PreviewMessageTest, TheBodyIsDecodedAndShownAsTheKindOfTextItIs) {
    struct TCase {
        const char* Name;
        std::string Message;
        std::string Shown;
    } cases[] = {
        {"base64 UTF-8", kBase64Mail, "Hallo Alice, die Übergabe ist um 9 Uhr."},
        {"plain text keeps its brackets, its < and its lines", kPlainMail,
         "please send the report to <carol@work.example> before Friday.\n"
         "5 < 7 and the team's budget is fine & settled.\n\nSee https://intranet.example/budget?q=1&r=2.\n"},
        {"no Content-Type is plain text", "Subject: x\r\n\r\n<i>not a tag</i>\r\n", "<i>not a tag</i>\n"},
        {"quoted-printable Latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe, sch=F6n=\r\n weiter\r\n",
         "Grüße, schön weiter\n"},
        {"HTML as HTML", "Content-Type: text/html\r\n\r\n<p>Buy <b>now</b></p>\r\n", "Buy now "},
        {"the richest alternative, decoded", kAttachmentMail, "The minutes, attached. Grüße"},
        {"an alternative with no HTML shows its text",
         "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Type: text/plain\r\n\r\none\r\n"
         "--A\r\nContent-Type: application/x-unknown\r\n\r\ntwo\r\n--A--\r\n",
         "one"},
        {"no message stored", "", ""},
    };
    // Each case checks the rendered text and also that a message this small is never marked as
    // cut, including the empty message.
    for (const TCase& c : cases) {
        const TMessagePreview preview = PreviewMessage(c.Message);
        EXPECT_EQ(Shown(preview.Html), c.Shown) << c.Name;
        EXPECT_FALSE(preview.Cut) << c.Name;
    }
}

// Of the multipart/mixed message, the chosen body (the HTML alternative) and its plain sibling are
// not attachments. The PDF and the PNG are, in the order they appear.
TEST(PreviewMessageTest, EveryPartButTheBodyIsAnAttachmentWithItsDecodedContent) {
    const TMessagePreview preview = PreviewMessage(kAttachmentMail);
    ASSERT_EQ(preview.Attachments.size(), 2u) << "the plain alternative is no attachment";
    EXPECT_EQ(preview.Attachments[0].Name, "Protokoll März.pdf");
    EXPECT_EQ(preview.Attachments[0].Content, kPdfBytes);
    // A part with neither a filename nor a name gets "attachment." followed by its MIME subtype.
    EXPECT_EQ(preview.Attachments[1].Name, "attachment.png") << "a part without a name is named by its type";
    EXPECT_EQ(preview.Attachments[1].Content, "\x89PNG");

    // A text part sent as an attachment, and an attached message, named by its subject.
    const TMessagePreview forwarded = PreviewMessage(
        "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
        "--M\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nnotes\r\n"
        "--M\r\nContent-Type: message/rfc822\r\n\r\nSubject: Old thread\r\n\r\nold words\r\n--M--\r\n");
    // The line end before a boundary belongs to the boundary.
    EXPECT_EQ(Shown(forwarded.Html), "see below");
    // A text part with Content-Disposition attachment is listed as an attachment, not taken as
    // body. An embedded message/rfc822 part is named by its own Subject plus ".eml" and keeps its
    // raw text.
    ASSERT_EQ(forwarded.Attachments.size(), 2u);
    EXPECT_EQ(forwarded.Attachments[0].Name, "notes.txt");
    EXPECT_EQ(forwarded.Attachments[0].Content, "notes");
    EXPECT_EQ(forwarded.Attachments[1].Name, "Old thread.eml");
    EXPECT_NE(forwarded.Attachments[1].Content.find("old words"), std::string::npos);
}

TEST(PreviewMessageTest, ALongBodyOrAHugeMessageIsShownCut) {
    // The body repeats a two-byte UTF-8 character, so a cut at the byte limit can land between the
    // two bytes of a character.
    std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    while (text.size() < mainwindow::kPreviewLimit + 1000) text += "\xC3\xA9t\xC3\xA9 \r\n";
    const TMessagePreview longText = PreviewMessage(text);
    // The shown text must stay within kPreviewLimit bytes yet keep more than half of it. Valid
    // UTF-16 after conversion shows that no half character was left at the cut.
    EXPECT_TRUE(longText.Cut);
    const std::string shown = Shown(longText.Html);
    EXPECT_LE(shown.size(), mainwindow::kPreviewLimit);
    EXPECT_GT(shown.size(), mainwindow::kPreviewLimit / 2);
    EXPECT_TRUE(QString::fromStdString(shown).isValidUtf16());

    // 20 MB of text: read as far as the bounds of hostile mail allow, and said to be cut.
    std::string huge = "Subject: Huge\r\nContent-Type: text/html\r\n\r\n<p>start</p>";
    while (huge.size() < 20 * 1024 * 1024) huge += "<p>Lorem <b>ipsum</b> dolor sit amet</p>\r\n";
    // The marker sits after about 20 MB, so finding it in the preview would mean the whole message
    // was read past the bound.
    huge += "<p>THE END</p>\r\n";
    const TMessagePreview cut = PreviewMessage(huge);
    EXPECT_TRUE(cut.Cut);
    // Headers are still decoded even though the body is cut.
    EXPECT_EQ(cut.Subject, "Huge");
    EXPECT_NE(cut.Html.find("start"), std::string::npos);
    EXPECT_EQ(cut.Html.find("THE END"), std::string::npos);
    EXPECT_LE(cut.Html.size(), mainwindow::kPreviewLimit);

    // Parts inside parts beyond any real mail: the walk stops, the message still reads.
    std::string nested;
    // Builds 400 levels of multipart/mixed, each opening a boundary that is never closed, with a
    // text part at the bottom. The depth bound stops the walk before that part, so nothing is
    // collected as an attachment and PreviewMessage still returns.
    for (int i = 0; i < 400; ++i) nested += "Content-Type: multipart/mixed; boundary=B" + std::to_string(i) + "\r\n\r\n--B" +
                                           std::to_string(i) + "\r\n";
    const TMessagePreview deep = PreviewMessage(nested + "Content-Type: text/plain\r\n\r\ndeep\r\n");
    EXPECT_TRUE(deep.Attachments.empty());
}

TEST(PlainTextHtmlTest, TextIsEscapedItsLinesKeptAndItsAddressesLinked) {
    struct TCase {
        const char* Text;
        const char* Html;
    } cases[] = {
        {"a < b & c > \"d\" 'e'", "a &lt; b &amp; c &gt; &quot;d&quot; &#39;e&#39;"},
        {"one\r\ntwo\nthree\rfour", "one<br>two<br>three<br>four"},
        {"  indented\ttab", "  indented\ttab"},
        {"(see https://x.example/a?b=1&c=2).",
         "(see <a href=\"https://x.example/a?b=1&amp;c=2\">https://x.example/a?b=1&amp;c=2</a>)."},
        {"mail <carol@work.example>",
         "mail &lt;<a href=\"mailto:carol@work.example\">carol@work.example</a>&gt;"},
        {"www.shop.example, HTTP://X.EXAMPLE",
         "<a href=\"http://www.shop.example\">www.shop.example</a>, <a href=\"HTTP://X.EXAMPLE\">HTTP://X.EXAMPLE</a>"},
        {"mailto:a@b.example", "<a href=\"mailto:a@b.example\">mailto:a@b.example</a>"},
        // No link: a scheme alone, an "@" without a domain, a file, a script.
        {"http:// @home a@b x@y.z. file:///etc/passwd javascript:alert(1)",
         "http:// @home a@b <a href=\"mailto:x@y.z\">x@y.z</a>. file:///etc/passwd javascript:alert(1)"},
        {"https://x.example/\"><script>", "<a href=\"https://x.example/\">https://x.example/</a>&quot;&gt;&lt;script&gt;"},
    };
    // Every expected result is wrapped in a pre-wrap div, which keeps runs of spaces and tabs as
    // the third case shows. Line ends become <br>, whether CRLF, LF or a lone CR.
    const std::string open = "<div style=\"white-space: pre-wrap\">";
    for (const TCase& c : cases) EXPECT_EQ(mainwindow::PlainTextHtml(c.Text), open + c.Html + "</div>") << c.Text;
}

// CutPreview keeps at most Limit bytes. It then backs up so the result never ends inside a tag or
// inside a multi-byte UTF-8 character. When the limit falls inside the very first tag, nothing is
// left.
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
    // In "cut inside a tag", 20 bytes end inside the img tag, so the cut goes back to just before
    // its "<", leaving "<p>ab</p>".
    for (const TCase& c : cases) EXPECT_EQ(mainwindow::CutPreview(c.Body, c.Limit), c.Shown) << c.Name;
    // The viewer's own limit.
    const std::string big(mainwindow::kPreviewLimit + 1, 'x');
    // Without a limit argument CutPreview uses kPreviewLimit, so one byte over the limit is cut
    // back to exactly that size.
    EXPECT_EQ(mainwindow::CutPreview(big).size(), mainwindow::kPreviewLimit);
}

TEST(AttachmentTextTest, NamesOfferedForSavingHoldNoFolderAndSizesReadAsAPersonReadsThem) {
    struct TName {
        const char* Name;
        const char* Safe;
    } names[] = {
        {"report.pdf", "report.pdf"},  {"../../.bashrc", "_.._.bashrc"}, {"/etc/passwd", "_etc_passwd"},
        {"a\\b\r\n.txt", "a_b__.txt"}, {" .hidden", "hidden"},          {"...", "attachment"},
        {"", "attachment"},
    };
    // Slashes, backslashes, CR and LF each become "_", then leading spaces and dots are removed.
    // For example, "../../.bashrc" becomes ".._.._.bashrc", then "_.._.bashrc". A name left empty,
    // like "..." or "", becomes "attachment".
    for (const TName& n : names) EXPECT_EQ(mainwindow::SafeFileName(n.Name), n.Safe) << n.Name;
    struct TSize {
        std::size_t Octets;
        const char* Text;
    } sizes[] = {{0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1.0 KB"}, {12600, "12.3 KB"}, {4u << 20, "4.0 MB"}};
    // Below 1024 the size is in bytes; from 1024 it is in KB or MB with one decimal. 12600 / 1024
    // = 12.30 gives "12.3 KB", and 4 << 20 = 4194304 gives "4.0 MB".
    for (const TSize& s : sizes) EXPECT_EQ(mainwindow::SizeText(s.Octets), s.Text) << s.Octets;
}

// The views show what the preview reads.
class PreviewViewTest : public ::testing::Test {
protected:
    // Each test works in one account, "Home", whose id is kept in FHome for adding messages.
    void SetUp() override {
        FHome = F.AddAccount("Home");
        F.LoadAccounts();
    }
    void TearDown() override {
        // Dialog handlers and recorded message boxes are static, so they are cleared after each
        // test and nothing left over answers a dialog in the next one.
        shared::TModalDialogs::ClearHandlers();
        shared::TMessageBox::TakeAnswered();
    }
    // The inbox on the one message `data`.
    void Open(const std::string& data) {
        // Adds the message to the account and reloads the inbox. The tests read the preview
        // straight after this, so loading must show the single message.
        F.AddMessage(FHome, data, "sender@x.example", "s");
        FInbox.LoadMessages(1, FHome);
    }

    windowtest::TWindowFixture F;
    int32_t FHome = 0;
    // F is declared before FInbox, so the fixture exists when FInbox is built from F.Server().
    // Reordering these members would build the frame from an unconstructed fixture.
    mainwindow::TfrmeInbox FInbox{F.Server()};
};

TEST_F(PreviewViewTest, ABase64MailShowsDecodedUnderItsDecodedHeader) {
    Open(kBase64Mail);
    EXPECT_EQ(FInbox.wbBody->toPlainText(), "Hallo Alice, die Übergabe ist um 9 Uhr.");
    EXPECT_EQ(FInbox.labFrom->text(), "From: Jörg Müller <joerg@work.example>");
    EXPECT_EQ(FInbox.labTo->text(), "To: alice@home.example");
    EXPECT_EQ(FInbox.LabSubject->text(), "Subject: Treffen am Montag");
    // Only the prefix is checked, because the date text depends on the local time zone.
    EXPECT_TRUE(FInbox.labDate->text().startsWith("Date: "));
    // A message without attachments hides the attachment panel.
    EXPECT_TRUE(FInbox.pnlAttachments->isHidden());
}

TEST_F(PreviewViewTest, APlainTextMailShowsEveryWordAndLineAndItsAddressesAsLinks) {
    Open(kPlainMail);
    EXPECT_EQ(FInbox.wbBody->toPlainText(),
              "please send the report to <carol@work.example> before Friday.\n"
              "5 < 7 and the team's budget is fine & settled.\n\nSee https://intranet.example/budget?q=1&r=2.\n");
    // The rendered HTML still carries the links made by PlainTextHtml, with the "&" of the URL as
    // &amp; in the href.
    const QString html = FInbox.wbBody->toHtml();
    EXPECT_TRUE(html.contains("href=\"mailto:carol@work.example\"")) << html.toStdString();
    EXPECT_TRUE(html.contains("href=\"https://intranet.example/budget?q=1&amp;r=2\"")) << html.toStdString();
}

TEST_F(PreviewViewTest, AttachmentsAreListedByNameAndSizeAndSavedDecodedWhereTheUserSays) {
    Open(kAttachmentMail);
    EXPECT_EQ(FInbox.wbBody->toPlainText(), "The minutes, attached. Grüße");
    ASSERT_FALSE(FInbox.pnlAttachments->isHidden());
    ASSERT_EQ(FInbox.lstAttachments->count(), 2);
    // Sizes are of the decoded content: 16 matches the length of kPdfBytes, not the length of its
    // base64 text.
    EXPECT_EQ(FInbox.lstAttachments->item(0)->text(), "Protokoll März.pdf (16 bytes)");
    EXPECT_EQ(FInbox.lstAttachments->item(1)->text(), "attachment.png (4 bytes)");

    QTemporaryDir folder;
    const QString target = folder.filePath("saved.pdf");
    QString offered;
    // The handler stands in for the modal save dialog. It records the file name offered, picks the
    // target in the temporary folder and accepts. Row 0 is saved, the current row after loading.
    shared::TModalDialogs::SetNextHandler([&](QWidget& window) {
        auto& dialog = dynamic_cast<QFileDialog&>(window);
        offered = dialog.selectedFiles().value(0);
        dialog.selectFile(target);
        return int(QDialog::Accepted);
    });
    FInbox.butSaveAttachment->click();
    // The handler must have been used by this one click.
    EXPECT_EQ(shared::TModalDialogs::PendingHandlers(), 0);
    // The offered file name is the decoded attachment name in some folder.
    EXPECT_TRUE(offered.endsWith("/Protokoll März.pdf")) << offered.toStdString();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), kPdfBytes);

    // Cancelled: nothing written. A folder that cannot be written: the user is told.
    shared::TModalDialogs::SetNextHandler([](QWidget&) { return int(QDialog::Rejected); });
    // Cancelling the dialog for the second attachment must write nothing, so no file by its name
    // appears.
    FInbox.lstAttachments->setCurrentRow(1);
    FInbox.butSaveAttachment->click();
    EXPECT_FALSE(QFile::exists(folder.filePath("attachment.png")));
    // A path in folders that do not exist cannot be written; the frame reports this in a message
    // box. The Ok answer is set beforehand so the box does not wait for a user.
    shared::TModalDialogs::SetNextHandler([&](QWidget& window) {
        dynamic_cast<QFileDialog&>(window).selectFile(folder.filePath("no/such/folder/x.png"));
        return int(QDialog::Accepted);
    });
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    FInbox.butSaveAttachment->click();
    const QList<shared::TMessageBox::TShown> boxes = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].Text.startsWith("The attachment could not be saved")) << boxes[0].Text.toStdString();

    // Another message: its own attachments, here none.
    F.AddMessage(FHome, kPlainMail, "bob@work.example", "Budget");
    FInbox.LoadMessages(1, FHome);
    FInbox.lvMessages->setCurrentItem(FInbox.lvMessages->topLevelItem(1));
    EXPECT_TRUE(FInbox.pnlAttachments->isHidden());
    EXPECT_EQ(FInbox.lstAttachments->count(), 0);
}

TEST_F(PreviewViewTest, AnAttachmentOfAMessageLongerThanThePreviewReadsIsSavedWhole) {
    // 3 MB of photo, base64 in lines of 76: the preview reads the first megabyte of the message.
    std::string photo;
    // Fills 3 MB with a repeating pattern of byte values 0 to 250, so any byte lost or changed in
    // saving shows up in the comparison.
    for (std::size_t i = 0; photo.size() < 3 * 1024 * 1024; ++i) photo += static_cast<char>((i * 7919) % 251);
    const QByteArray encoded = QByteArray::fromStdString(photo).toBase64();
    std::string mail = "Subject: Holiday\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n"
                       "--M\r\nContent-Type: text/plain\r\n\r\nThe photo.\r\n"
                       "--M\r\nContent-Type: image/jpeg; name=beach.jpg\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The base64 text is split into lines of 76 characters, each ended by CRLF, as mail carries
    // it.
    for (qsizetype at = 0; at < encoded.size(); at += 76) mail += encoded.mid(at, 76).toStdString() + "\r\n";
    mail += "--M--\r\n";
    // PreviewMessage alone reads only part of a message this large, so the attachment it holds is
    // shorter than the photo.
    ASSERT_LT(mainwindow::PreviewMessage(mail).Attachments.at(0).Content.size(), photo.size())
        << "the preview alone reads the attachment cut";

    Open(mail);
    ASSERT_EQ(FInbox.lstAttachments->count(), 1);
    QTemporaryDir folder;
    const QString target = folder.filePath("beach.jpg");
    shared::TModalDialogs::SetNextHandler([&](QWidget& window) {
        dynamic_cast<QFileDialog&>(window).selectFile(target);
        return int(QDialog::Accepted);
    });
    FInbox.lstAttachments->setCurrentRow(0);
    // Saving does not use the cut preview content; the saved file must have the photo's full size
    // and bytes.
    FInbox.butSaveAttachment->click();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.size(), static_cast<qint64>(photo.size()));
    EXPECT_TRUE(saved.readAll().toStdString() == photo) << "saved whole and unchanged";
}

}  // namespace
