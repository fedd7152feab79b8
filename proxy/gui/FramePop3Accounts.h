#pragma once
// TfrmePop3Accounts, the accounts view of the main window: the proxy's accounts with their state, and Add,
// Remove, Check Now and Properties (target varnok_proxy_gui, Qt Widgets). After an Add or a Properties that
// was confirmed the proxy drops its fetch threads and watches and makes them again from the table; an IMAP
// account's folders that begin their watch then have their last days of mail judged first, under a progress
// dialog. Check Now on an IMAP account looks at it once under the same dialog. Main thread only: only this
// thread changes the account list.

#include <QWidget>

#include "proxy/ImapStore.h"
#include "proxy/Pop3ServerModule.h"

class QToolButton;
class QTreeWidget;

namespace proxy {

class TfrmePop3Accounts : public QWidget {
    Q_OBJECT
public:
    explicit TfrmePop3Accounts(TdmPop3Server& server, QWidget* parent = nullptr);

    // Lists the account list's records, in order. REQUIRES: the account list's lock not held.
    void RefreshAccounts();
    // Asks, then removes the selected account: its row, its record (its thread asked to stop) and its table
    // row. Its stored messages stay. Nothing without a selection.
    void RemoveAccount();
    // The record of the selected row, or null (also when the list no longer holds the row's account). Valid
    // until the account list changes next. REQUIRES: the account list's lock not held.
    AccountRecord* SelectedAccount() const;

    // Each row's data (Qt::UserRole) is its account's ID, never a record's address: the records go when the
    // accounts are read again; its icon is the state picture.
    QTreeWidget* lvAccounts;

signals:
    // The account list was read again or lost an account (Add, Properties, Remove): the window's account box
    // follows it.
    void AccountsChanged();

public slots:
    void SpeedButton1Click();
    void SbRemoveClick();
    void SpeedButton3Click();
    void SpeedButton4Click();

private:
    // Runs the account dialog made ready by `prepare`; on OK the threads are made again from the table.
    template <class TPrepare>
    void EditAccount(TPrepare&& prepare);
    // The first look at the folders of the IMAP account saved by `dialog` that have no watch yet, when the account
    // judges days of the mail already there.
    void JudgeMailAlreadyThere(const class TFrmPop3AccountSettings& dialog);
    // One look at `record` with `imap`'s folders under the progress dialog, led by `what`; a failure is shown.
    void LookAtImapAccount(const AccountRecord& record, const TImapAccount& imap, const QString& what);

    TdmPop3Server& FServer;
    QToolButton* SpeedButton1;
    QToolButton* SbRemove;
    QToolButton* SpeedButton3;
    QToolButton* SpeedButton4;
};

}  // namespace proxy
