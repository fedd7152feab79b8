/*
 * Lists the latest verdicts of one IMAP account and lets the user Block or Unblock the chosen
 * message. LoadVerdicts reads the account and its verdicts under the server's DatabaseLock, then
 * fills FVerdicts and the tree in the same order, so a row index is an index into FVerdicts. Move
 * asks a rule dialog and builds a watcher from the account list. It posts the server move on the
 * static move queue, and only after a move that succeeds does it post the rule and the lesson and
 * reload. FMoving keeps a second move out and the buttons off until the completion callback clears
 * it.
 */
#include "mainwindow/FrameImapVerdicts.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QToolButton>
#include <QTreeWidget>
#include <memory>

#include "mainwindow/MessageDialogs.h"
#include "mainwindow/MessageText.h"
#include "proxy/ImapWatcher.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"
#include "shared/ViewButtons.h"

namespace mainwindow {

namespace {

// Four headers but only three widths in kColumnWidths, so the loop in the constructor sets From,
// Subject and Date and leaves Verdict at the tree's default width.
constexpr const char* kColumns[] = {"From", "Subject", "Date", "Verdict"};
constexpr int kColumnWidths[] = {180, 215, 135};
constexpr int kPanelWidth = 110;
constexpr QSize kButtonSize(101, 29);

constexpr const char* kNoAccountHint =
    "No accounts yet. Add the account your mail comes from in the Accounts view, and its mail shows here.";
constexpr const char* kPop3AccountHint =
    "\"%1\" is a POP3 account: its mail shows in Inbox and Junk mail. Choose an IMAP account in the Account box "
    "to see what Varnok judged in it.";
constexpr const char* kNoVerdictsHint =
    "Nothing judged yet. Varnok judges the new mail of this account's folders as it arrives and lists it here; "
    "junk goes to the junk folder on the server.";
constexpr const char* kMoveFailed = "The message could not be moved on the server, so nothing was changed:\n\n%1";

// The queue of the server moves of Block and Unblock: one after another, in the order the user gave them.
shared::TBackgroundQueue& MoveQueue() {
    // A function-local static, built on first use and shared by every frame of this class, so
    // moves from all of them pass through the one queue.
    static shared::TBackgroundQueue queue;
    return queue;
}

}  // namespace

TfrmeImapVerdicts::TfrmeImapVerdicts(proxy::TdmPop3Server& server, QWidget* parent) : QWidget(parent), FServer(server) {
    setObjectName("frmeImapVerdicts1");
    lvVerdicts = new QTreeWidget(this);
    lvVerdicts->setObjectName("lvVerdicts");
    lvVerdicts->setRootIsDecorated(false);
    lvVerdicts->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvVerdicts->setSelectionMode(QAbstractItemView::SingleSelection);
    lvVerdicts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvVerdicts->setHeaderLabels({kColumns[0], kColumns[1], kColumns[2], kColumns[3]});
    for (int column = 0; column < static_cast<int>(std::size(kColumnWidths)); ++column)
        lvVerdicts->setColumnWidth(column, kColumnWidths[column]);
    // Starts with the no-account text, which matches FAccountId of 0 before any LoadVerdicts call.
    EmptyHint = new shared::TEmptyHint(lvVerdicts, kNoAccountHint);
    connect(lvVerdicts, &QTreeWidget::itemSelectionChanged, this, &TfrmeImapVerdicts::EnableButtons);

    QWidget* panel = shared::NewButtonPanel(this, kPanelWidth);
    sbBlock =
        shared::NewViewButton(panel, "sbBlock", "Block", shared::PictureIcon(shared::TPicture::Block), kButtonSize);
    sbUnblock = shared::NewViewButton(panel, "sbUnblock", "Unblock", shared::PictureIcon(shared::TPicture::Unblock),
                                      kButtonSize);
    connect(sbBlock, &QToolButton::clicked, this, &TfrmeImapVerdicts::sbBlockClick);
    connect(sbUnblock, &QToolButton::clicked, this, &TfrmeImapVerdicts::sbUnblockClick);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lvVerdicts, 1);
    layout->addWidget(panel);
    // Nothing is selected yet, so both buttons start disabled.
    EnableButtons();
}

void TfrmeImapVerdicts::LoadVerdicts(int32_t accountId, const QString& accountName) {
    // Read before FVerdicts is cleared, since SelectedVerdict maps the row index into FVerdicts;
    // its Key is used below to choose the same message again.
    const std::optional<proxy::TImapVerdict> chosen = SelectedVerdict();
    FAccountId = accountId;
    FAccountName = accountName;
    FVerdicts.clear();
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        // Account 0 skips the read. An id with no IMAP record leaves FImap empty, which picks the
        // POP3 hint below and makes Move return at once.
        FImap = accountId != 0 ? proxy::ReadImapAccount(FServer.Database(), accountId) : std::nullopt;
        // At most kListed verdicts, taken over the folders the account record names.
        if (FImap) FVerdicts = proxy::ReadLatestImapVerdicts(FServer.Database(), accountId, FImap->Folders, kListed);
    }
    // Three cases: id 0 gives the no-account hint, an IMAP account gives the nothing-judged hint,
    // and any other id gives the POP3 hint with the account's name filled in.
    EmptyHint->SetText(accountId == 0 ? QString(kNoAccountHint)
                       : FImap        ? QString(kNoVerdictsHint)
                                      : QString(kPop3AccountHint).arg(accountName));
    // Painting is off while the rows are rebuilt, and it is turned back on after the loop.
    lvVerdicts->setUpdatesEnabled(false);
    lvVerdicts->clear();
    for (const proxy::TImapVerdict& v : FVerdicts) {
        auto* row = new QTreeWidgetItem(lvVerdicts);
        row->setText(0, QString::fromStdString(v.Sender));
        row->setText(1, QString::fromStdString(v.Subject));
        row->setText(2, QString::fromStdString(v.MsgDate));
        row->setText(3, QString::fromStdString(VerdictText(v.Reason, v.Score)));
        // A narrow window cuts the verdict; its whole text stays at hand.
        row->setToolTip(3, row->text(3));
        row->setIcon(0, shared::PictureIcon(v.Junk ? shared::TPicture::JunkMail : shared::TPicture::Inbox));
        // A message that is no longer listed leaves no current row, so both buttons end up
        // disabled.
        if (chosen && chosen->Key == v.Key) lvVerdicts->setCurrentItem(row);
    }
    lvVerdicts->setUpdatesEnabled(true);
    EnableButtons();
}

std::optional<proxy::TImapVerdict> TfrmeImapVerdicts::SelectedVerdict() const {
    const QList<QTreeWidgetItem*> selected = lvVerdicts->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    // Valid only because the rows are appended in FVerdicts order and the tree is never sorted;
    // the bounds check covers a tree and vector that differ in size.
    const int row = lvVerdicts->indexOfTopLevelItem(selected.first());
    if (row < 0 || row >= static_cast<int>(FVerdicts.size())) return std::nullopt;
    return FVerdicts[static_cast<std::size_t>(row)];
}

void TfrmeImapVerdicts::EnableButtons() {
    const std::optional<proxy::TImapVerdict> chosen = SelectedVerdict();
    // For a chosen junk message, Block is off and Unblock is on; with no row chosen, or while a
    // move waits, both are off.
    sbBlock->setEnabled(!FMoving && chosen && !chosen->Junk);
    sbUnblock->setEnabled(!FMoving && chosen && chosen->Junk);
}

void TfrmeImapVerdicts::sbBlockClick() { Move(true); }

void TfrmeImapVerdicts::sbUnblockClick() { Move(false); }

void TfrmeImapVerdicts::Move(bool toJunk) {
    const std::optional<proxy::TImapVerdict> chosen = SelectedVerdict();
    // Repeats the button rules, because the public slots can be called while a button is disabled.
    if (!chosen || chosen->Junk == toJunk || FMoving || !FImap) return;
    const proxy::TImapVerdict message = *chosen;
    const std::string domain = SenderDomain(message.Sender);
    // The rule as the message views make it: the block dialog's Global (Accepted) or Private (mrYes) Block, or
    // the unblock dialog.
    int result = QDialog::Rejected;
    uint16_t blockType = 0;
    auto ask = [&](shared::TfrmRuleMsg&& dialog) {
        dialog.Decorate(message.Sender, domain, message.Subject);
        result = shared::TModalDialogs::Exec(dialog);
        // The block type is read after Exec whatever the answer; it is used only once the answer
        // is checked below.
        blockType = static_cast<uint16_t>(dialog.GetBlockType(message.Sender, domain, message.Subject));
    };
    if (toJunk)
        ask(TfrmBlockMsg(this));
    else
        ask(TFrmUnblockMsg(this));
    // Block goes on for Accepted (global rule) or mrYes (private rule); Unblock goes on only for
    // Accepted. For example, Unblock answered mrYes returns here.
    if (result != QDialog::Accepted && !(toJunk && result == mrYes)) return;
    const bool global = toJunk && result == QDialog::Accepted;

    // The move signs in as the account's watch does, with the account as the list holds it now.
    std::shared_ptr<proxy::TImapWatcher> mover;
    {
        // The lock is held only while the watcher is built. If the account is no longer in the
        // list, mover stays null and nothing changes, and FMoving is never set.
        std::scoped_lock lock(FServer.AccountList.Lock);
        for (const auto& record : FServer.AccountList.Items)
            if (record->ID == FAccountId) mover = FServer.MakeImapWatcher(*record, *FImap);
    }
    if (!mover) return;
    FMoving = true;
    EnableButtons();
    // Shared between the worker, which stores the text MoveJudged returns, and the rule task,
    // which teaches that text.
    auto text = std::make_shared<std::string>();
    MoveQueue().Post([mover, message, toJunk,
                      text] { *text = mover->MoveJudged(message, toJunk, toJunk ? vrBlockRule : vrUnblockRule); },
                     this,
                     [this, message, domain, toJunk, global, blockType, text](std::exception_ptr failure) {
                         // Cleared first so that EnableButtons at the end can turn the buttons on
                         // again.
                         FMoving = false;
                         if (failure) {
                             QString why;
                             try {
                                 std::rethrow_exception(failure);
                             } catch (const std::exception& error) {
                                 why = QString::fromUtf8(error.what());
                             }
                             shared::TMessageBox::Critical(this, shared::kErrorCaption, QString(kMoveFailed).arg(why));
                         } else {
                             // The rule, then the lesson, beside the window in the order the user gave them.
                             shared::RuleQueue().Post([message, domain, toJunk, global, blockType, text] {
                                 if (toJunk)
                                     shared::EngineBlock(global, message.Sender, domain, message.Subject, blockType);
                                 else
                                     shared::EngineUnBlock(false, message.Sender, domain, message.Subject, blockType);
                                 shared::EngineLearnMessage(*text, toJunk);
                             });
                             // Reloads so the list shows the moved message's new state.
                             LoadVerdicts(FAccountId, FAccountName);
                         }
                         EnableButtons();
                         // Emitted after a failure and after a success alike.
                         emit MoveDone();
                     });
}

}  // namespace mainwindow
