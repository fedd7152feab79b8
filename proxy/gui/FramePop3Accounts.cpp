/*
 * Shows the proxy's accounts as rows keyed by account ID and runs Add, Remove, Check Now and
 * Properties on them. Add and Properties go through EditAccount, which runs the settings dialog,
 * judges the mail already in newly watched IMAP folders, then has the server reload its accounts
 * and redraws the rows. Check Now either wakes the account's running thread or looks at its IMAP
 * folders once. The account list is read under its own lock and the database under DatabaseLock,
 * and each is held only briefly.
 */
#include "proxy/gui/FramePop3Accounts.h"

#include <QHBoxLayout>
#include <QTreeWidget>
#include <algorithm>

#include "proxy/AccountStore.h"
#include "proxy/ImapStore.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/ProxyState.h"
#include "proxy/gui/FormImapProgress.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/EmptyHint.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"
#include "shared/ViewButtons.h"

namespace proxy {

namespace {

constexpr const char* kRemoveQuestion = "Are you sure you want to remove this account?";
constexpr const char* kDirectConnection = "Direct Connection";
constexpr const char* kDialUpConnection = "Dial-UP Connection";
// What the progress dialog of a look says it does.
constexpr const char* kJudgingDays = "Judging the mail of the last %1 %2";
constexpr const char* kJudgingNew = "Judging the new mail of \"%1\"";
constexpr const char* kLookFailed = "\"%1\" could not be looked at: %2";
constexpr int kPanelWidth = 108;
constexpr QSize kButtonSize(101, 29);
constexpr int kColumnWidth = 150;

using shared::TPicture;

}  // namespace

TfrmePop3Accounts::TfrmePop3Accounts(TdmPop3Server& server, QWidget* parent) : QWidget(parent), FServer(server) {
    setObjectName("frmePop3Accounts1");
    lvAccounts = new QTreeWidget(this);
    lvAccounts->setObjectName("lvAccounts");
    lvAccounts->setRootIsDecorated(false);
    lvAccounts->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvAccounts->setSelectionMode(QAbstractItemView::SingleSelection);
    lvAccounts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvAccounts->setHeaderLabels({"Active", "Description", "Email Address", "Connection"});
    // Only the text columns 1 to 3 get the fixed width; the Active column shows just the state
    // icon and keeps its default width.
    for (int column = 1; column <= 3; ++column) lvAccounts->setColumnWidth(column, kColumnWidth);
    new shared::TEmptyHint(lvAccounts,
                           "No accounts yet. Choose Add and enter the account your mail comes from: of a POP3 "
                           "account Varnok fetches the mail, keeps the junk out and hands the rest to your mail "
                           "program; of an IMAP account it moves the junk to the junk folder on the server.");

    QWidget* panel = shared::NewButtonPanel(this, kPanelWidth);
    SpeedButton1 =
        shared::NewViewButton(panel, "SpeedButton1", "Add", shared::PictureIcon(shared::TPicture::Add), kButtonSize);
    SbRemove =
        shared::NewViewButton(panel, "SbRemove", "Remove", shared::PictureIcon(shared::TPicture::Remove), kButtonSize);
    SpeedButton3 = shared::NewViewButton(panel, "SpeedButton3", "Check Now",
                                         shared::PictureIcon(shared::TPicture::CheckNow), kButtonSize);
    SpeedButton4 = shared::NewViewButton(panel, "SpeedButton4", "Properties",
                                         shared::PictureIcon(shared::TPicture::Properties), kButtonSize);
    connect(SpeedButton1, &QToolButton::clicked, this, &TfrmePop3Accounts::SpeedButton1Click);
    connect(SbRemove, &QToolButton::clicked, this, &TfrmePop3Accounts::SbRemoveClick);
    connect(SpeedButton3, &QToolButton::clicked, this, &TfrmePop3Accounts::SpeedButton3Click);
    connect(SpeedButton4, &QToolButton::clicked, this, &TfrmePop3Accounts::SpeedButton4Click);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lvAccounts, 1);
    layout->addWidget(panel);
}

// The list lock is held for the whole rebuild so no record goes away while its fields are copied.
// Painting is switched off until every row is in.
void TfrmePop3Accounts::RefreshAccounts() {
    std::scoped_lock lock(FServer.AccountList.Lock);
    lvAccounts->setUpdatesEnabled(false);
    lvAccounts->clear();
    for (const std::unique_ptr<AccountRecord>& record : FServer.AccountList.Items) {
        auto* row = new QTreeWidgetItem(lvAccounts);
        // The row keeps the account ID rather than the record's address, so SelectedAccount can
        // find the current record by ID after the list is reloaded.
        row->setData(0, Qt::UserRole, record->ID);
        row->setIcon(0, shared::PictureIcon(record->Active ? shared::TPicture::AccountActive
                                                           : shared::TPicture::AccountInactive));
        row->setText(1, QString::fromStdString(record->Description));
        row->setText(2, QString::fromStdString(record->EmailAddress));
        // A ConnectionType other than 0 or 1 leaves the Connection cell empty.
        if (record->ConnectionType == 0) row->setText(3, kDirectConnection);
        if (record->ConnectionType == 1) row->setText(3, kDialUpConnection);
    }
    lvAccounts->setUpdatesEnabled(true);
}

AccountRecord* TfrmePop3Accounts::SelectedAccount() const {
    QList<QTreeWidgetItem*> selected = lvAccounts->selectedItems();
    if (selected.isEmpty()) return nullptr;
    // SingleSelection means the first selected item is the only one.
    int32_t id = selected.first()->data(0, Qt::UserRole).toInt();
    std::scoped_lock lock(FServer.AccountList.Lock);
    for (const std::unique_ptr<AccountRecord>& record : FServer.AccountList.Items)
        if (record->ID == id) return record.get();
    return nullptr;
}

template <class TPrepare>
void TfrmePop3Accounts::EditAccount(TPrepare&& prepare) {
    TFrmPop3AccountSettings dialog(FServer, this);
    prepare(dialog);
    // A cancelled dialog returns here, so no reload happens and the list and view stay as they
    // were.
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted) return;
    // Before the watch starts, so that it finds that mail judged.
    JudgeMailAlreadyThere(dialog);
    // On failure the view and the signal are still updated, and then the exception is rethrown so
    // that Guarded receives it.
    shared::Guarded(this, [&] {
        try {
            FServer.ReloadAccounts();
        } catch (...) {
            // The view shows what the list holds now, also when the tables could not be read again.
            RefreshAccounts();
            emit AccountsChanged();
            throw;
        }
        RefreshAccounts();
        emit AccountsChanged();
    });
}

void TfrmePop3Accounts::JudgeMailAlreadyThere(const TFrmPop3AccountSettings& dialog) {
    // A copy of the saved IMAP settings whose folder list is trimmed here. A JudgeDays of 0 means
    // no existing mail is judged.
    std::optional<TImapAccount> imap = dialog.Change().Imap;
    if (!imap || imap->JudgeDays == 0) return;
    const AccountRecord& record = dialog.Account();
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        // A folder that already has a stored folder row is dropped, because its watch has begun
        // before. For example, with INBOX and Archive where only INBOX is stored, only Archive is
        // judged.
        std::erase_if(imap->Folders, [&](const std::string& folder) {
            return ReadImapFolder(FServer.Database(), record.ID, folder).has_value();
        });
    }
    if (imap->Folders.empty()) return;
    LookAtImapAccount(record, *imap,
                      QString(kJudgingDays).arg(imap->JudgeDays).arg(imap->JudgeDays == 1 ? "day" : "days"));
}

void TfrmePop3Accounts::LookAtImapAccount(const AccountRecord& record, const TImapAccount& imap, const QString& what) {
    TFrmImapProgress progress(FServer.MakeImapWatcher(record, imap), what, this);
    const QString failure = progress.Run();
    // An empty string from Run means the look succeeded, and then nothing is shown.
    if (!failure.isEmpty())
        shared::TMessageBox::Critical(this, shared::kErrorCaption,
                                      QString(kLookFailed).arg(QString::fromStdString(record.Description), failure));
}

void TfrmePop3Accounts::SpeedButton1Click() {
    EditAccount([](TFrmPop3AccountSettings& dialog) { dialog.SetDefaults(CurrentUserId); });
}

void TfrmePop3Accounts::SpeedButton4Click() {
    AccountRecord* record = SelectedAccount();
    if (record == nullptr) return;
    EditAccount([record](TFrmPop3AccountSettings& dialog) { dialog.SetAccount(CurrentUserId, *record); });
}

void TfrmePop3Accounts::SpeedButton3Click() {
    // Also while Suspend All is on: this is the user's own request for this account.
    AccountRecord* record = SelectedAccount();
    if (record == nullptr) return;
    // When an account has a running fetch thread, that thread is asked to check and no IMAP look
    // is made.
    if (record->Thread != nullptr) {
        record->Thread->Check();
        return;
    }
    std::optional<TImapAccount> imap;
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        // No IMAP settings for this ID means there is nothing to look at, and the click has no
        // effect.
        imap = ReadImapAccount(FServer.Database(), record->ID);
    }
    // The record is copied: the account list may be read again while the look runs.
    if (imap)
        LookAtImapAccount(AccountRecord(*record), *imap,
                          QString(kJudgingNew).arg(QString::fromStdString(record->Description)));
}

void TfrmePop3Accounts::SbRemoveClick() { RemoveAccount(); }

void TfrmePop3Accounts::RemoveAccount() {
    AccountRecord* record = SelectedAccount();
    if (record == nullptr) return;
    if (shared::TMessageBox::Question(this, shared::kConfirmCaption, kRemoveQuestion) != QMessageBox::Yes) return;
    // The ID is taken now because erasing the list entry destroys the record that `record` points
    // to.
    int32_t id = record->ID;
    delete lvAccounts->selectedItems().first();
    {
        std::scoped_lock lock(FServer.AccountList.Lock);
        auto& items = FServer.AccountList.Items;
        // The record is found again by ID under the lock. If it is already gone, no entry is
        // erased, but the table row is still removed below.
        auto found = std::find_if(items.begin(), items.end(),
                                  [id](const std::unique_ptr<AccountRecord>& r) { return r->ID == id; });
        if (found != items.end()) {
            // The thread is asked to stop before its record leaves the list.
            if ((*found)->Thread != nullptr) (*found)->Thread->Terminate();
            items.erase(found);
        }
    }
    // The signal goes out before the database removal, so the account box follows the list even
    // when that removal fails.
    emit AccountsChanged();
    shared::Guarded(this, [&] {
        std::scoped_lock lock(FServer.DatabaseLock);
        proxy::RemoveAccount(FServer.Database(), CurrentUserId, id);
    });
}

}  // namespace proxy
