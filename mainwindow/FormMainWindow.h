#pragma once
// TFormMainScreen, the main window: the inbox of one account, the spam box, the whitelist, the accounts and
// the local filters, one view at a time, chosen in the navigation list on the left. It works directly on the
// proxy's objects in this library: the data module's account list, lock and queries, SuspendState and
// ImageState, and the engine binding. Main thread only; it lives for one ShowScreen call.

#include <QMainWindow>
#include <cstdint>
#include <functional>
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
enum TView { vwInbox = 0, vwSpamBox = 1, vwWhiteList = 2, vwAccounts = 3, vwLocalFilters = 4 };
inline constexpr int kViewCount = 5;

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
    // Loads the inbox of the account at `position` of the account list; nothing outside the list.
    void LoadInbox(int32_t userId, int position);
    void LoadSpamBox(int32_t userId);
    // Appends `entry` to the whitelist and writes the file, only while the engine is bound.
    void AddWhiteListEntry(const std::string& entry);

    TfrmeInbox* frmeInbox1;
    TfrmeSpambox* frmeSpambox1;
    TfrmeWhitelist* frmeWhitelist1;
    proxy::TfrmePop3Accounts* frmePop3Accounts1;
    TfrmeLocalFilters* frmeLocalFilters1;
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
    void CreateActions();
    void CreateBars();
    void CreateClientArea();
    void HideViews();
    QAction* NewAction(const char* name, const char* category, const char* caption, int image);
    void AddSenderToWhiteList(const TfrmeMessages& frame);

    proxy::TdmPop3Server& FServer;
    TProxyExports FExports;
    int FCurrentView = -1;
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
