#include "mainwindow/FrameLocalFilters.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "mainwindow/Pictures.h"
#include "mainwindow/ViewButtons.h"
#include "shared/EngineBinding.h"
#include "shared/FormAddToFilters.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"

namespace mainwindow {

namespace {

constexpr const char* kConfirmCaption = "Confirm";
constexpr const char* kRemoveBlockQuestion = "Are you sure you want to remove the Blocking rule?";
constexpr const char* kRemoveUnblockQuestion = "Are you sure you want to remove the Unblocking rule?";
constexpr int kPanelWidth = 99;
constexpr QSize kButtonSize(89, 29);
constexpr int kFilterColumnWidth = 600;

QTreeWidget* NewRuleList(QWidget* page, const char* name) {
    auto* list = new QTreeWidget(page);
    list->setObjectName(name);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setHeaderLabels({"Filter"});
    list->setColumnWidth(0, kFilterColumnWidth);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    return list;
}

// Clears `view` and adds one row per rule in the engine's order (FillBlockListView, FillUnblockListView).
void FillRuleList(QTreeWidget* view, const std::vector<shared::TRuleItem>& rules) {
    view->setUpdatesEnabled(false);
    view->clear();
    for (const shared::TRuleItem& rule : rules) {
        auto* row = new QTreeWidgetItem(view, {QString::fromStdString(rule.Text)});
        row->setData(0, Qt::UserRole, rule.ID);
    }
    view->setUpdatesEnabled(true);
}

// Asks before the selected rule of `view` goes; reloads the list when `remove` reports success.
void RemoveRule(QWidget* owner, QTreeWidget* view, const char* question, const std::function<bool(int32_t)>& remove,
                const std::function<std::vector<shared::TRuleItem>()>& rules) {
    QList<QTreeWidgetItem*> selected = view->selectedItems();
    if (selected.isEmpty()) return;
    int32_t id = selected.first()->data(0, Qt::UserRole).toInt();
    if (shared::TMessageBox::Question(owner, kConfirmCaption, question) != QMessageBox::Yes) return;
    shared::Guarded(owner, [&] {
        if (remove(id)) FillRuleList(view, rules());
    });
}

}  // namespace

TfrmeLocalFilters::TfrmeLocalFilters(QWidget* parent) : QWidget(parent) {
    setObjectName("frmeLocalFilters1");
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    tsLocalBlock = new QWidget;
    tsLocalBlock->setObjectName("tsLocalBlock");
    tsLocalUnblock = new QWidget;
    tsLocalUnblock->setObjectName("tsLocalUnblock");
    lvBlockList = NewRuleList(tsLocalBlock, "lvBlockList");
    lvUnblockList = NewRuleList(tsLocalUnblock, "lvUnblockList");
    PageControl1->addTab(tsLocalBlock, "Block Filters");
    PageControl1->addTab(tsLocalUnblock, "Unblock Filters");

    QWidget* panel = NewButtonPanel(this, kPanelWidth);
    sbBlock = NewViewButton(panel, "sbBlock", "Add", PictureIcon(TPicture::Add), kButtonSize);
    sbRemove = NewViewButton(panel, "sbRemove", "Remove", PictureIcon(TPicture::Remove), kButtonSize);
    connect(sbBlock, &QToolButton::clicked, this, &TfrmeLocalFilters::sbBlockClick);
    connect(sbRemove, &QToolButton::clicked, this, &TfrmeLocalFilters::sbRemoveClick);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(panel);
}

void TfrmeLocalFilters::LoadFilters() {
    FillRuleList(lvBlockList, shared::BlockListItems());
    FillRuleList(lvUnblockList, shared::UnblockListItems());
}

void TfrmeLocalFilters::sbBlockClick() {
    if (PageControl1->currentIndex() == 0)
        AddBlockFilter();
    else
        AddUnblockFilter();
}

void TfrmeLocalFilters::AddBlockFilter() {
    shared::TfrmAddToFilters dialog(this);
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted) return;
    shared::Guarded(this, [&] {
        shared::EngineBlock(dialog.cbxGlobal->isChecked(), dialog.edtEmail->text().toStdString(),
                            dialog.edtDomain->text().toStdString(), dialog.EdtSubject->text().toStdString(),
                            static_cast<uint16_t>(dialog.GetBlockType()));
    });
}

void TfrmeLocalFilters::AddUnblockFilter() {
    shared::TfrmAddToFilters dialog(this);
    dialog.cbxGlobal->hide();
    if (shared::TModalDialogs::Exec(dialog) != QDialog::Accepted) return;
    shared::Guarded(this, [&] {
        shared::EngineUnBlock(false, dialog.edtEmail->text().toStdString(), dialog.edtDomain->text().toStdString(),
                              dialog.EdtSubject->text().toStdString(), static_cast<uint16_t>(dialog.GetBlockType()));
    });
}

void TfrmeLocalFilters::sbRemoveClick() { RemoveFilter(); }

void TfrmeLocalFilters::RemoveFilter() {
    if (PageControl1->currentIndex() == 0)
        RemoveBlockFilter();
    else
        RemoveUnblockFilter();
}

void TfrmeLocalFilters::RemoveBlockFilter() {
    RemoveRule(this, lvBlockList, kRemoveBlockQuestion, shared::EngineRemoveBlock, shared::BlockListItems);
}

void TfrmeLocalFilters::RemoveUnblockFilter() {
    RemoveRule(this, lvUnblockList, kRemoveUnblockQuestion, shared::EngineRemoveUnBlock, shared::UnblockListItems);
}

}  // namespace mainwindow
