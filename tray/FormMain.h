#pragma once
// TfrmVarnokTray, the tray program's form: never shown on a screen, it owns the notification-area icon with
// its menu, the proxy library and the Outlook Express watch. Its handlers carry the names of the menu items
// and timers they serve; the logic they call lives in ProxyBinding and OEWatch.

#include <QIcon>
#include <QList>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/WindowSystem.h"
#include "tray/OEWatch.h"
#include "tray/ProxyBinding.h"

class QAction;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;

namespace tray {

inline constexpr const char* kTrayCaption = "Varnok";

// The tray program's form. Main thread only.
class TfrmVarnokTray : public QWidget {
    Q_OBJECT
public:
    // Makes the icon, menu and timers, then, in this order: first-start settings when DataDirectory is empty,
    // the filter tables, the mail tables, the proxy (libvarnok.so from `programDir`, which ends in a
    // separator), the proxy items of the menu and the account menu; a first start that chose the local POP3
    // port shows a notification with it. `windows` is the desktop's window system.
    // Throws when the store cannot make the tables (before the proxy is loaded) and TProxyStartError when the
    // proxy does not start.
    TfrmVarnokTray(std::string programDir, std::unique_ptr<platform::TWindowSystem> windows, QWidget* parent = nullptr);
    // Stops and unloads the proxy when loaded. The Outlook Express plug-in is not finalised.
    ~TfrmVarnokTray() override;

    // The proxy library is loaded, bound and started.
    bool ProxyLoaded() const { return FProxyLoaded; }
    // The icon list's index that the icon shows; -1 for the base icon.
    int IconIndex() const { return FIconIndex; }
    const TOEWatch& OEWatch() const { return FOEWatch; }
    // The title and text of the last notification the icon showed; empty before the first.
    const QString& LastNotice() const { return FLastNotice; }
    platform::TWindowSystem& WindowSystem() { return *FWindowSystem; }

public slots:
    // Timers.
    void tmrCheckWindowTimer();
    void tmpCheckPopStatesTimer();
    void tmrHideTimer();
    // Menu items. mnuSuspendClick runs after the click has flipped the item's check mark.
    void mnuCheckAllClick();
    void mnuSuspendClick();
    void mnuOpenClick();
    void Tessaryontheweb1Click();
    void About1Click();
    void Exit1Click();

signals:
    // Exit was chosen and no Outlook Express window is open: the program ends.
    void ExitRequested();

private:
    void CreateComponents();
    bool LoadProxy();
    void UnloadProxy();
    void SetProxyMenuVisible(bool visible);
    void BuildAccountMenu();
    void AccountMenuClick(QAction* item);
    void WMOEPluginDone();
    void ReadWindowMessages();
    // Polls the proxy for each account's last failure: a notification for the first failure after a good
    // fetch, and every failure in the icon's tooltip until that account's next good fetch.
    void CheckFetchFailures();
    // The icon's tooltip: new mail, suspended checks and each account's last failure.
    void UpdateToolTip();
    // `icon` is a QSystemTrayIcon::MessageIcon.
    void ShowNotice(const QString& title, const QString& text, int icon);

    std::string FProgramDir;
    std::unique_ptr<platform::TWindowSystem> FWindowSystem;
    TOEWatch FOEWatch;
    TProxyBinding FProxy;
    bool FProxyLoaded = false;
    int FIconIndex = -1;
    bool FSuspended = false;  // as the proxy answered at the last poll
    // A ShowScreen call is running (its window is open).
    bool FShowingScreen = false;
    // The accounts of the Check submenu, and the reason of each one's last failed fetch (none after a good one).
    std::vector<TAccountMenuItem> FAccounts;
    std::map<int32_t, std::string> FFailures;
    QString FLastNotice;

    QSystemTrayIcon* JvTrayIcon1 = nullptr;
    QIcon FBaseIcon;
    QList<QIcon> ImageList1;
    QMenu* pmTessary = nullptr;
    QAction* Help1 = nullptr;
    QMenu* mnuCheck = nullptr;
    QAction* mnuCheckAll = nullptr;
    QAction* mnuSuspend = nullptr;
    QAction* mnuBar1 = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuBar2 = nullptr;
    QAction* Tessaryontheweb1 = nullptr;
    QAction* About1 = nullptr;
    QAction* Exit1 = nullptr;
    QTimer* tmrCheckWindow = nullptr;
    QTimer* tmpCheckPopStates = nullptr;
    QTimer* tmrHide = nullptr;
    QSocketNotifier* FMessageNotifier = nullptr;
};

}  // namespace tray
