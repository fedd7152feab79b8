/*
 * Shows the current user's deleted messages in a list and lets the user restore the chosen ones.
 * LoadMessages first copies the account names under the account list's lock, then fills the rows
 * from the deleted-list query under DatabaseLock, so the two locks are never held together. Each
 * row carries its message ID, which SelectedIds collects and sbRestoreClick passes to
 * RestoreMessages before reloading. The chosen rows are remembered by ID across a reload, and a
 * text above the list gives the keeping period in days.
 */
#include "mainwindow/FrameDeleted.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QSet>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>
#include <string>

#include "proxy/ProxyState.h"
#include "shared/EmptyHint.h"
#include "shared/Guarded.h"
#include "shared/Pictures.h"
#include "shared/ViewButtons.h"

namespace mainwindow {

namespace {

constexpr int kPanelWidth = 99;
constexpr QSize kButtonSize(89, 29);
// There is one width for each of the five header labels, and the loop below indexes this array by
// column, so the two must stay the same length.
constexpr int kColumnWidths[] = {170, 200, 140, 140, 120};
constexpr const char* kKeptText =
    "Deleted messages are kept for %1 days, then removed for good. Restore puts the chosen ones back where they "
    "were.";
constexpr const char* kNoneText =
    "No deleted messages. Mail you delete in the Inbox or Junk mail waits here for %1 "
    "days, so that you can restore it.";
// Where a message was before it was deleted, when it was spam.
constexpr const char* kJunkMailPlace = "Junk mail";
// Where it was when its account is gone since.
constexpr const char* kRemovedAccountPlace = "Inbox of a removed account";
constexpr const char* kDateFormat = "yyyy-MM-dd HH:mm";

}  // namespace

int KeptDays() {
    // The cast truncates to whole days: for example, a keeping period of 36 hours gives 1.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::days>(proxy::TdmPop3Server::kKeepDeleted).count());
}

TfrmeDeleted::TfrmeDeleted(proxy::TdmPop3Server& server, QWidget* parent) : QWidget(parent), FServer(server) {
    setObjectName("frmeDeleted1");
    labKept = new QLabel(this);
    labKept->setObjectName("labKept");
    labKept->setWordWrap(true);
    labKept->setContentsMargins(6, 4, 6, 4);
    lvDeleted = new QTreeWidget(this);
    lvDeleted->setObjectName("lvDeleted");
    lvDeleted->setRootIsDecorated(false);
    lvDeleted->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvDeleted->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvDeleted->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvDeleted->setUniformRowHeights(true);
    lvDeleted->setHeaderLabels({"Sender", "Subject", "Date", "Was in", "Deleted on"});
    for (int column = 0; column < lvDeleted->columnCount(); ++column)
        lvDeleted->setColumnWidth(column, kColumnWidths[column]);
    new shared::TEmptyHint(lvDeleted, "Nothing deleted.");

    QWidget* panel = shared::NewButtonPanel(this, kPanelWidth);
    sbRestore =
        shared::NewViewButton(panel, "sbRestore", "Restore", shared::PictureIcon(shared::TPicture::Check), kButtonSize);
    connect(sbRestore, &QToolButton::clicked, this, &TfrmeDeleted::sbRestoreClick);

    auto* list = new QVBoxLayout;
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addWidget(labKept);
    list->addWidget(lvDeleted, 1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(list, 1);
    layout->addWidget(panel);
}

void TfrmeDeleted::LoadMessages(int32_t userId) {
    std::map<int32_t, std::string> accounts;
    {
        std::scoped_lock lock(FServer.AccountList.Lock);
        // The names are copied so that the account lock is released before DatabaseLock is taken.
        for (const auto& record : FServer.AccountList.Items) accounts.emplace(record->ID, record->Description);
    }
    // The selection is saved by ID before clear() so that it survives a new row order. IDs that
    // are no longer listed, such as restored messages, are dropped.
    const std::vector<int32_t> chosen = SelectedIds();
    const QSet<int32_t> keep(chosen.begin(), chosen.end());
    lvDeleted->clear();
    {
        std::scoped_lock lock(FServer.DatabaseLock);
        SQLite::Statement query = FServer.Database().Prepare(proxy::TdmPop3Server::qryGetDeletedList);
        query.bind(":ID", userId);
        while (query.executeStep()) {
            const int32_t id = query.getColumn("DB_ID").getInt();
            auto* row = new QTreeWidgetItem(lvDeleted);
            row->setData(0, Qt::UserRole, id);
            row->setText(0, QString::fromStdString(query.getColumn("Sender").getString()));
            row->setText(1, QString::fromStdString(query.getColumn("Subject").getString()));
            row->setText(2, QString::fromStdString(query.getColumn("Date").getString()));
            const auto account = accounts.find(query.getColumn("AccountID").getInt());
            // IsSpam takes precedence over the account. For example, a non-spam message from
            // account 3 shows "Inbox of " plus that account's description, or kRemovedAccountPlace
            // if 3 is no longer in the list.
            const QString place = query.getColumn("IsSpam").getInt() != 0 ? kJunkMailPlace
                                  : account != accounts.end() ? "Inbox of " + QString::fromStdString(account->second)
                                                              : kRemovedAccountPlace;
            row->setText(3, place);
            row->setText(4,
                         QDateTime::fromSecsSinceEpoch(query.getColumn("DeletedAt").getInt64()).toString(kDateFormat));
            row->setSelected(keep.contains(id));
        }
    }
    labKept->setText(QString(lvDeleted->topLevelItemCount() > 0 ? kKeptText : kNoneText).arg(KeptDays()));
}

std::vector<int32_t> TfrmeDeleted::SelectedIds() const {
    std::vector<int32_t> ids;
    // The rows are walked from top to bottom, which gives the IDs in list order.
    for (int i = 0; i < lvDeleted->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvDeleted->topLevelItem(i);
        if (row->isSelected()) ids.push_back(row->data(0, Qt::UserRole).toInt());
    }
    return ids;
}

void TfrmeDeleted::sbRestoreClick() {
    shared::Guarded(this, [&] {
        const std::vector<int32_t> ids = SelectedIds();
        // An empty selection does nothing and does not reload. The reload uses CurrentUserId,
        // whatever user LoadMessages was last called with.
        if (ids.empty()) return;
        FServer.RestoreMessages(ids);
        LoadMessages(proxy::CurrentUserId);
    });
}

}  // namespace mainwindow
