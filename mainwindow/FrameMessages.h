#pragma once
// The inbox and spam box views: the messages that the proxy stored, listed from its tables, with a header
// strip, an HTML viewer and a raw-text box for the chosen message, and the buttons that block or unblock its
// sender, domain or subject, answer it with a bounce reply or put its sender on the whitelist. The two views
// are one design; TfrmeInbox lists one account's good mail, TfrmeSpambox the spam of every account.
//
// Main thread only. Every statement runs under the proxy data module's DatabaseLock. What waits on the network
// (a rule for the global list service, a bounce reply) goes to the background queues, and what comes of it
// reaches a view only while the view exists.

#include <QString>
#include <QTextBrowser>
#include <QTreeWidgetItem>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/MessagePreview.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EmptyHint.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QTreeWidget;
class QUrl;

namespace mainwindow {

// The message viewer: shows the HTML it is given and fetches nothing by itself, neither images nor style
// sheets nor any remote or local file or device, so that a message cannot make the program read or fetch
// anything: every resource it names is answered with an empty placeholder. A click on a link is reported
// (anchorClicked); the view opens web and mail links only.
class THtmlViewer : public QTextBrowser {
    Q_OBJECT
public:
    explicit THtmlViewer(QWidget* parent = nullptr);
    // Every resource is a transparent pixel. Never null, and always a picture: for anything else the text
    // document would read the named file itself.
    QVariant loadResource(int type, const QUrl& name) override;
};

// Whether a link of a message opens in the desktop's handler: http, https and mailto do; a file, a program's
// own scheme or a relative link does nothing.
bool OpensLink(const QUrl& link);

// A row of the message list with its data.
class TMessageItem : public QTreeWidgetItem {
public:
    TMessageItem(int32_t messageId, int32_t accountId, const int& sortColumn);
    int32_t MessageId;
    int32_t AccountID;  // 0 in the spam box
    // The texts of the four columns after "Status": sender, subject, date, size.
    std::vector<std::string> SubItems() const;
    bool operator<(const QTreeWidgetItem& other) const override;

private:
    const int& FSortColumn;
};

class TfrmeMessages : public QWidget {
    Q_OBJECT
public:
    // Shows the stored message `messageId` in the labels, the raw-text box and the viewer; a message that is
    // no longer stored shows empty. REQUIRES: DatabaseLock not held.
    void DisplayMessage(int32_t messageId);
    // Clears the list's selection, the viewer and the raw text, as the main window does when its view is left.
    void ClearPreview();
    // Whether the viewer shows the message cut (its body is longer than kPreviewLimit).
    bool PreviewCut() const { return FCut; }
    // The row chosen in the list, or null; with several chosen, the first chosen.
    TMessageItem* SelectedRow() const;
    // The messages (messages.ID) of every chosen row, in list order.
    std::vector<int32_t> SelectedIds() const;
    // The signed 1-based column the list is sorted by (negative: descending); -1 after every load.
    int SortColumn() const { return FSortColumn; }

    QTreeWidget* lvMessages;
    // What the empty list says; the main window words it after the accounts there are.
    shared::TEmptyHint* EmptyHint;
    QToolButton* sbBlock;
    QToolButton* sbAddToWhitelist;
    QToolButton* sbSendError;
    // The header fields of the message as a mail program shows them, decoded.
    QLabel* labFrom;
    QLabel* labTo;
    QLabel* LabReplyTo;
    QLabel* LabSubject;
    QLabel* labDate;
    // Why the message is where it is: the engine's verdict when it was fetched, or the user's rule since.
    QLabel* labVerdict;
    QPlainTextEdit* memoDetails;
    THtmlViewer* wbBody;
    // Over the viewer while it shows a message cut: the notice and the button that shows the whole message as
    // plain text (the raw-text box).
    QWidget* pnlCut;
    QPushButton* butShowWhole;
    // Under the viewer while the message has attachments: each by name and size, and the button that saves the
    // chosen one where the user says.
    QWidget* pnlAttachments;
    QListWidget* lstAttachments;
    QPushButton* butSaveAttachment;

public slots:
    void sbBlockClick();
    void sbSendErrorClick();
    void lvMessagesChange(QTreeWidgetItem* item);
    void lvMessagesColumnClick(int column);
    void wbBodyHotSpotClick(const QUrl& link);
    // Shows the raw-text box, which holds the whole message.
    void butShowWholeClick();
    // Asks where to save the chosen attachment and writes its decoded content there.
    void butSaveAttachmentClick();

signals:
    // A bounce reply was sent or given up and its notice answered (the tests wait for it).
    void SendErrorDone();

protected:
    struct TDesign {
        const char* ObjectName;
        bool Spam;
        int ButtonPanelWidth;
        const char* HeaderName;
        int HeaderHeight;
        const char* SendErrorCaption;
        const char* ViewDetailsName;
        const char* ViewDetailsCaption;
    };
    TfrmeMessages(proxy::TdmPop3Server& server, const TDesign& design, QWidget* parent);
    // What a rule dialog offers for the chosen row: its sender, the sender's domain, its subject.
    struct TRuleTarget {
        std::string Sender;
        std::string Domain;
        std::string Subject;
        int32_t MessageId;
        int32_t AccountID;
    };
    std::optional<TRuleTarget> SelectedTarget() const;
    // The stored message as received; empty when it is no longer stored. REQUIRES: DatabaseLock not held.
    std::string StoredText(int32_t messageId);
    // The first steps of a load: labels emptied, sort column -1.
    void BeginLoad();
    // Fills the list from `query` (already bound) under DatabaseLock and shows the first message.
    void FillList(std::string_view sql, int32_t userId, int32_t accountId);
    // Loads the view again after a rule moved the row's message (its account for the inbox).
    virtual void Reload(int32_t accountId) = 0;
    // What Block and Unblock do besides the rule: the message moves (its spam flag and the reason it records),
    // and the classifier learns it, as junk or as good, beside the window. A lesson that fails (no classifier,
    // a store that fails) leaves the move as it is. REQUIRES: DatabaseLock not held.
    void MoveAndLearn(int32_t messageId, bool junk);
    // The raw text for the viewer and back.
    void ToggleDetails();
    // Puts `text` into the raw-text box: the first piece at once, the rest a piece at a time from the event loop,
    // so that a message of many megabytes does not hold the window.
    void ShowRawText(QString text);
    void AppendRawTextPiece();
    // The cut notice shows while the viewer shows a cut message.
    void ShowCutNotice();
    // A button of the right-hand panel.
    // A button of the right-hand panel, at `position` from the top (-1: below the others).
    QToolButton* AddButton(const char* name, const char* caption, QIcon icon, int position = -1);

    proxy::TdmPop3Server& FServer;
    int FSortColumn = -1;
    QToolButton* FViewDetails;

private:
    bool FSpam;
    QWidget* FButtons;
    bool FCut = false;
    // The message shown, and its length.
    int32_t FShownId = 0;
    std::size_t FStoredSize = 0;
    // The attachments of the message shown, in the order of their list.
    std::vector<TAttachment> FAttachments;
    // The address the message was sent to, which a bounce reply names.
    std::string FRecipient;
    void ShowAttachments(std::vector<TAttachment> attachments);
    // The raw text still to go into its box, from FRawShown on, and the timer that adds the next piece.
    QString FRawText;
    qsizetype FRawShown = 0;
    QTimer* FRawTimer;
};

class TfrmeInbox : public TfrmeMessages {
    Q_OBJECT
public:
    explicit TfrmeInbox(proxy::TdmPop3Server& server, QWidget* parent = nullptr);
    // The good messages of account `accountId` of user `userId`. REQUIRES: DatabaseLock not held.
    void LoadMessages(int32_t userId, int32_t accountId);
public slots:
    void sbViewHeadresClick();

protected:
    void Reload(int32_t accountId) override;
};

class TfrmeSpambox : public TfrmeMessages {
    Q_OBJECT
public:
    explicit TfrmeSpambox(proxy::TdmPop3Server& server, QWidget* parent = nullptr);
    // The spam of every account of user `userId`. REQUIRES: DatabaseLock not held.
    void LoadMessages(int32_t userId);

    QToolButton* sbUnblock;
public slots:
    void sbUnblockClick();
    void sbViewDetailsClick();

protected:
    void Reload(int32_t accountId) override;
};

}  // namespace mainwindow
