#pragma once
// The windows of the host program, for a person who wants to try an add-in: one window per explorer, with
// the store's folders, the items of the open folder, the explorer's Standard bar as a tool bar (where the
// add-in puts its controls), and menus to let new mail arrive, open another window and open the options
// dialog. The windows hold no logic of their own: every change goes through the mail client's objects
// (HostModel.h), which fire the events the add-in receives.
//
// Thread-safety: the GUI thread only.

#include <QDialog>
#include <QMainWindow>
#include <functional>

#include "outlook/host/MailClient.h"

class QLineEdit;
class QToolBar;
class QTreeWidget;

namespace outlook::host {

// The dialog that lets one message arrive.
class TFormNewMail : public QDialog {
    Q_OBJECT
public:
    explicit TFormNewMail(QWidget* parent);
    // The message as filled in, received now.
    TMessage Message() const;

private:
    QLineEdit* edtSender;
    QLineEdit* edtTo;
    QLineEdit* edtSubject;
};

class TFormMailClient : public QMainWindow {
    Q_OBJECT
public:
    // A window showing `explorer` of `client`. `openWindow` opens another explorer's window; `changed` is
    // called after each of this window's actions, so that every window shows what it changed.
    TFormMailClient(TMailClient& client, THostExplorer& explorer, std::function<void()> openWindow,
                    std::function<void()> changed);
    THostExplorer& Explorer() const { return *FExplorer; }
    // Shows the folders, the open folder's items and the Standard bar's controls as they are now.
    void Refresh();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void tvFoldersClick();
    void lvItemsSelectionChanged();
    void actNewMailClick();
    void actOptionsClick();

private:
    void FillFolders();
    void FillItems();
    void FillToolbar();

    TMailClient& FClient;
    TRef<THostExplorer> FExplorer;
    std::function<void()> FChanged;
    QTreeWidget* tvFolders;
    QTreeWidget* lvItems;
    QToolBar* tbStandard;
    // The actions and menus of the tool bar as last shown.
    std::vector<QObject*> FShownControls;
    // The folders in the order of the tree, and the items in the order of the list.
    std::vector<THostFolder*> FFolders;
    std::vector<TRef<THostItem>> FItems;
    bool FFilling = false;
};

}  // namespace outlook::host
