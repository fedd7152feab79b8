#pragma once
// TFrmImapProgress, the dialog that a look at an IMAP account runs under: the look (TImapWatcher::CheckOnce)
// runs on a thread of its own while the dialog tells how many of the messages found are judged ("Judging the
// mail of the last 30 days: 120 of 480..."); Cancel settles what is judged and leaves the rest (target
// varnok_proxy_gui, Qt Widgets). Made for one look. Main thread only.

#include <QDialog>
#include <QString>
#include <atomic>
#include <memory>

#include "proxy/ImapWatcher.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace proxy {

class TFrmImapProgress : public QDialog {
    Q_OBJECT
public:
    // `what` leads the progress line ("Judging the mail of the last 30 days").
    TFrmImapProgress(std::unique_ptr<TImapWatcher> watcher, const QString& what, QWidget* parent = nullptr);

    // Starts the look and runs the dialog modally (shared::TModalDialogs) until the look has ended, also when a
    // test's answer closed it sooner. Returns what made the look fail; empty when it ended well or was cancelled.
    QString Run();
    // Whether the look has ended.
    bool Finished() const { return FFinished; }
    // Whether Cancel was chosen.
    bool Cancelled() const { return FState->Cancel.load(); }
    // Shows the look's progress: `done` of `total` messages judged.
    void ShowProgress(std::size_t done, std::size_t total);

    QLabel* labProgress;
    QProgressBar* pbProgress;
    QPushButton* butCancel;

public slots:
    // Cancel and Escape: the look is asked to end; the dialog closes once it has.
    void reject() override;

private:
    // What the look shares with its thread: the watch, and the user's cancel that its progress answers with.
    struct TState {
        std::unique_ptr<TImapWatcher> Watcher;
        std::atomic<bool> Cancel{false};
    };
    QString FWhat;
    std::shared_ptr<TState> FState;
    bool FFinished = false;
    QString FFailure;
};

}  // namespace proxy
