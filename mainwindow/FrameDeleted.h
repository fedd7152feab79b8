#pragma once
// TfrmeDeleted, the Deleted view of the main window: the messages the user deleted from an inbox or the spam
// box, kept for TdmPop3Server::kKeepDeleted, and Restore, which puts them back where they were. Main thread
// only; every statement runs under the data module's DatabaseLock.

#include <QWidget>
#include <cstdint>
#include <vector>

#include "proxy/Pop3ServerModule.h"

class QLabel;
class QToolButton;
class QTreeWidget;

namespace mainwindow {

// How many days a deleted message can be restored (TdmPop3Server::kKeepDeleted).
int KeptDays();

class TfrmeDeleted : public QWidget {
    Q_OBJECT
public:
    explicit TfrmeDeleted(proxy::TdmPop3Server& server, QWidget* parent = nullptr);
    // The deleted messages of user `userId`, most recently deleted first; the chosen rows stay chosen.
    // REQUIRES: DatabaseLock and the account list's lock not held.
    void LoadMessages(int32_t userId);
    // The messages (messages.ID) of the chosen rows, in list order.
    std::vector<int32_t> SelectedIds() const;

    // Each row's data (Qt::UserRole of column 0) is its message's ID.
    QTreeWidget* lvDeleted;
    QToolButton* sbRestore;
    // Says how long deleted mail is kept, or that there is none.
    QLabel* labKept;

public slots:
    // Restores the chosen messages and lists the rest.
    void sbRestoreClick();

private:
    proxy::TdmPop3Server& FServer;
};

}  // namespace mainwindow
