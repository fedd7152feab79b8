#pragma once
// TFormMainScreen, the main window: the inbox of one account, the spam box, the whitelist, the accounts, the
// local filters, the deleted mail and the verdicts of an IMAP account, one view at a time, chosen in the navigation
// list on the left. It works directly on the proxy's objects in this library: the data module's account list, lock and
// queries, SuspendState and ImageState, and the engine binding. Main thread only; it lives for one ShowScreen call.

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "proxy/Pop3ServerModule.h"

class QAction;
class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QTimer;
class QToolBar;

namespace proxy {
class TfrmePop3Accounts;
}

namespace mainwindow {

class TfrmeDeleted;
class TfrmeImapVerdicts;
class TfrmeInbox;
class TfrmeMessages;
class TfrmeSpambox;
class TfrmeWhitelist;
class TfrmeLocalFilters;

// The library's exports that the window calls (CheckAll, CheckAccount).
struct TProxyExports {
    std::function<void()> CheckAll;
    std::function<void(int32_t AccountID)> CheckAccount;
};

// The views, numbered as the navigation list's items.
enum TView {
    vwInbox = 0,
    vwSpamBox = 1,
    vwWhiteList = 2,
    vwAccounts = 3,
    vwLocalFilters = 4,
    vwDeleted = 5,
    vwImap = 6,  // the verdicts of the IMAP account chosen in the account box
};
inline constexpr int kViewCount = 7;

// The remembered value that Suspend All flips, one per library; apart from SuspendState.
inline bool SuspendAllToggle = false;

class TFormMainScreen : public QMainWindow {
    Q_OBJECT
public:
    // Makes the window (FormCreate): Suspend All on, the account box filled, the inbox of the first account.
    TFormMainScreen(proxy::TdmPop3Server& server, TProxyExports exports, QWidget* parent = nullptr);
    ~TFormMainScreen() override;

    // The view shown; -1 before the first.
    int CurrentView() const { return FCurrentView; }
    // Switches the client area to `view` and runs its entry step; nothing when it is already shown.
    void ShowView(int view);
    // Sets the Suspend All mark and SuspendState.
    void SetSuspendAll(bool state);
    // Fills the account box from the account list (without clearing it first) and chooses the first account.
    void LoadAccountBox();
    // Fills the account box again from the account list, keeping the chosen account when the list still holds
    // it (else the first).
    void RefreshAccountBox();
    // The empty inbox and spam box say to add an account while there is none.
    void WordEmptyHints();
    // Loads the view shown again (its messages, the accounts), its count and the account box: the proxy stored
    // mail. The chosen message and the list's scroll position stay.
    void RefreshViews();
    // Loads the inbox of the account at `position` of the account list; nothing outside the list.
    void LoadInbox(int32_t userId, int position);
    void LoadSpamBox(int32_t userId);
    // Loads the verdicts of the account chosen in the account box.
    void LoadImapVerdicts();
    // Appends `entry` to the whitelist and writes the file, only while the engine is bound.
    void AddWhiteListEntry(const std::string& entry);

    TfrmeInbox* frmeInbox1;
    TfrmeSpambox* frmeSpambox1;
    TfrmeWhitelist* frmeWhitelist1;
    proxy::TfrmePop3Accounts* frmePop3Accounts1;
    TfrmeLocalFilters* frmeLocalFilters1;
    TfrmeDeleted* frmeDeleted1;
    TfrmeImapVerdicts* frmeImapVerdicts1;
    QListWidget* ListView1;
    QComboBox* cbAccounts;
    QLabel* LabPanelClientTop;
    QTimer* tmrSuspendAll;

public slots:
    void ListView1Click(QListWidgetItem* item);
    void cbAccountsChange(int position);
    void acShowInboxExecute();
    void acShowSpamBoxExecute();
    void acShowWhiteListExecute();
    void acShowAccountsExecute();
    void acSuspendExecute();
    void acCheckAccountExecute();
    void acCheckAllAccountsExecute();
    void acDeleteMailExecute();
    void acSettingsExecute();
    void actAboutExecute();
    void acVisitWebsiteExecute();
    void actExitExecute();
    void tmrSuspendAllTimer();
    void frmeInbox1sbAddToWhitelistClick();
    void frmeSpambox1sbAddToWhitelistClick();

signals:
    // The window was closed: its modal run ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs the entry step of the view shown: its list read again from the tables.
    void LoadView();
    // The header strip's text for the view shown, with the number of messages of a message view.
    void ShowHeader();
    // The size, place and column widths the window had when it was last closed, and keeping them.
    void RestoreLayout();
    void SaveLayout();
    void CreateActions();
    void CreateBars();
    void CreateClientArea();
    void HideViews();
    QAction* NewAction(const char* name, const char* category, const char* caption, int image);
    void AddSenderToWhiteList(const TfrmeMessages& frame);
    // A fetch run stored mail or ended (on this thread): the views load again, and the status bar tells what
    // the run has stored so far, how it ended, or why it failed.
    void MailStored(const proxy::TdmPop3Server::TMailStored& stored);
    // The account's description as the account box shows it.
    QString AccountCaption(int32_t accountId);
    // Asks whether to delete the chosen messages of `frame`, naming how many, and on Yes moves them to the
    // Deleted view. True when they were moved.
    bool TrashSelected(const TfrmeMessages& frame);

    proxy::TdmPop3Server& FServer;
    TProxyExports FExports;
    int FCurrentView = -1;
    // The id of the listener that hears of fetched mail on the fetch threads.
    int FMailStoredListener = 0;
    // What the run in progress of each account has stored so far.
    struct TRunCount {
        int64_t Good = 0;
        int64_t Junk = 0;
    };
    std::map<int32_t, TRunCount> FRuns;
    QWidget* FPanels[kViewCount] = {};
    QAction* acCheckAccount;
    QAction* acCheckAllAccounts;
    QAction* acSuspend;
    QAction* acPrintMail;
    QAction* acDeleteMail;
    QAction* acOpenMailProgram;
    QAction* acSettings;
    QAction* acBlock;
    QAction* acUnblock;
    QAction* acHelp;
    QAction* acShowInbox;
    QAction* acShowSpamBox;
    QAction* acShowWhiteList;
    QAction* acShowAccounts;
    QAction* acVisitWebsite;
    QAction* actAbout;
    QAction* actExit;
};

}  // namespace mainwindow
