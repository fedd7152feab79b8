#pragma once
// TfrmeImapVerdicts, the view of an IMAP account's recent verdicts: the mail Varnok judged where it lives, each
// message once with its sender, subject, date and verdict (why it is junk or good, as the inbox tells), and Block
// and Unblock. Block makes the rule of the block dialog, teaches the classifier the message as junk and moves it
// on the server to the junk folder; Unblock makes the unblock rule, teaches it as good and moves it back to the
// folder it was judged in. The server move runs beside the window on a short connection of its own; only once
// it is done are the rule made and the lesson given, so that a move that fails changes nothing.
//
// Main thread only. The list loads under the proxy data module's DatabaseLock.

#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "proxy/ImapStore.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EmptyHint.h"

class QToolButton;
class QTreeWidget;

namespace mainwindow {

class TfrmeImapVerdicts : public QWidget {
    Q_OBJECT
public:
    // How many verdicts the list shows, the latest first: a few days of a busy account.
    static constexpr int kListed = 500;

    explicit TfrmeImapVerdicts(proxy::TdmPop3Server& server, QWidget* parent = nullptr);

    // The verdicts of the account `accountId` (0: none chosen); the chosen row stays chosen. A POP3 account shows
    // the hint that says where its mail is. REQUIRES: DatabaseLock and the account list's lock not held.
    void LoadVerdicts(int32_t accountId, const QString& accountName);
    // The verdict of the chosen row, or nothing.
    std::optional<proxy::TImapVerdict> SelectedVerdict() const;
    // True while a Block or Unblock waits for the server.
    bool Moving() const { return FMoving; }

    QTreeWidget* lvVerdicts;
    shared::TEmptyHint* EmptyHint;
    QToolButton* sbBlock;
    QToolButton* sbUnblock;

public slots:
    void sbBlockClick();
    void sbUnblockClick();

signals:
    // A Block or Unblock has ended, well or with its message answered (the tests wait for it).
    void MoveDone();

private:
    // Block (`toJunk`) or Unblock of the chosen row: the rule dialog, then the move beside the window.
    void Move(bool toJunk);
    // Block only good mail, Unblock only junk, and neither while a move waits.
    void EnableButtons();

    proxy::TdmPop3Server& FServer;
    int32_t FAccountId = 0;
    QString FAccountName;
    std::optional<proxy::TImapAccount> FImap;
    // The rows' verdicts, by row.
    std::vector<proxy::TImapVerdict> FVerdicts;
    bool FMoving = false;
};

}  // namespace mainwindow
