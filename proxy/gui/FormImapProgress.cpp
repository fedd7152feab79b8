#include "proxy/gui/FormImapProgress.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "shared/BackgroundQueue.h"
#include "shared/MessageBox.h"

namespace proxy {

namespace {

constexpr const char* kCaption = "Judging Mail";
constexpr const char* kStarting = "%1...";
constexpr const char* kProgressOf = "%1: %2 of %3...";
constexpr const char* kCancelling = "Cancelling: the messages judged so far keep their verdicts...";
// Wide enough for a progress line with a long account name.
constexpr int kMinimumWidth = 440;

// The queue of the looks: one at a time, each under its dialog.
shared::TBackgroundQueue& LookQueue() {
    static shared::TBackgroundQueue queue;
    return queue;
}

}  // namespace

TFrmImapProgress::TFrmImapProgress(std::unique_ptr<TImapWatcher> watcher, const QString& what, QWidget* parent)
    : QDialog(parent), FWhat(what), FState(std::make_shared<TState>()) {
    FState->Watcher = std::move(watcher);
    setObjectName("FrmImapProgress");
    setWindowTitle(kCaption);
    setWindowFlags(shared::kFixedDialogFlags);
    labProgress = new QLabel(QString(kStarting).arg(what), this);
    labProgress->setObjectName("labProgress");
    labProgress->setWordWrap(true);
    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName("pbProgress");
    // Busy until the first folder's count is known.
    pbProgress->setRange(0, 0);
    butCancel = new QPushButton("Cancel", this);
    butCancel->setObjectName("butCancel");
    connect(butCancel, &QPushButton::clicked, this, &TFrmImapProgress::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(butCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(labProgress);
    layout->addWidget(pbProgress);
    layout->addLayout(buttons);
    setMinimumWidth(kMinimumWidth);
}

QString TFrmImapProgress::Run() {
    // The watch tells its progress on the look's thread; the dialog hears of it through its event loop. It
    // outlives the look: this waits for the look's end.
    std::shared_ptr<TState> state = FState;
    state->Watcher->Progress = [this, state](std::size_t done, std::size_t total) {
        QMetaObject::invokeMethod(
            this, [this, done, total] { ShowProgress(done, total); }, Qt::QueuedConnection);
        return !state->Cancel.load();
    };
    LookQueue().Post([state] { state->Watcher->CheckOnce(); }, this,
                     [this](std::exception_ptr failure) {
                         FFinished = true;
                         if (failure) {
                             try {
                                 std::rethrow_exception(failure);
                             } catch (const std::exception& error) {
                                 FFailure = QString::fromUtf8(error.what());
                             }
                         }
                         accept();
                     });
    shared::TModalDialogs::Exec(*this);
    // Closed before the look ended (a test's answer): the look is cancelled and waited for.
    if (!FFinished) FState->Cancel = true;
    while (!FFinished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return FFailure;
}

void TFrmImapProgress::ShowProgress(std::size_t done, std::size_t total) {
    if (Cancelled() || FFinished) return;
    pbProgress->setRange(0, static_cast<int>(total));
    pbProgress->setValue(static_cast<int>(done));
    labProgress->setText(QString(kProgressOf).arg(FWhat).arg(done).arg(total));
}

void TFrmImapProgress::reject() {
    if (FFinished) {
        QDialog::reject();
        return;
    }
    FState->Cancel = true;
    butCancel->setEnabled(false);
    labProgress->setText(kCancelling);
}

}  // namespace proxy
