/*
 * Shows the user's block and unblock rules on two tab pages, each holding a one-column tree that
 * the shared rule-list helpers fill. The lists stay empty until LoadFilters is called. Add and
 * Remove act on the page that is shown: tab index 0 is the block list and any other index is the
 * unblock list.
 */
#include "mainwindow/FrameLocalFilters.h"

#include <QHBoxLayout>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "shared/Pictures.h"
#include "shared/RuleListView.h"
#include "shared/ViewButtons.h"

namespace mainwindow {

namespace {

constexpr int kPanelWidth = 99;
constexpr QSize kButtonSize(89, 29);
constexpr int kFilterColumnWidth = 600;

// Builds the tree and gives page a layout holding only that tree, so each page is meant to get
// exactly one call.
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

}  // namespace

TfrmeLocalFilters::TfrmeLocalFilters(QWidget* parent) : QWidget(parent) {
    setObjectName("frmeLocalFilters1");
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    // The pages are created without a parent; addTab below reparents them to the tab widget.
    tsLocalBlock = new QWidget;
    tsLocalBlock->setObjectName("tsLocalBlock");
    tsLocalUnblock = new QWidget;
    tsLocalUnblock->setObjectName("tsLocalUnblock");
    lvBlockList = NewRuleList(tsLocalBlock, "lvBlockList");
    lvUnblockList = NewRuleList(tsLocalUnblock, "lvUnblockList");
    PageControl1->addTab(tsLocalBlock, "Block Filters");
    PageControl1->addTab(tsLocalUnblock, "Unblock Filters");

    QWidget* panel = shared::NewButtonPanel(this, kPanelWidth);
    sbBlock = shared::NewViewButton(panel, "sbBlock", "Add", shared::PictureIcon(shared::TPicture::Add), kButtonSize);
    sbRemove =
        shared::NewViewButton(panel, "sbRemove", "Remove", shared::PictureIcon(shared::TPicture::Remove), kButtonSize);
    // sbBlock is the Add button and serves both pages.
    connect(sbBlock, &QToolButton::clicked, this, &TfrmeLocalFilters::sbBlockClick);
    connect(sbRemove, &QToolButton::clicked, this, &TfrmeLocalFilters::sbRemoveClick);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(panel);
}

void TfrmeLocalFilters::LoadFilters() {
    shared::FillRuleListView(lvBlockList, shared::TRuleList::Block);
    shared::FillRuleListView(lvUnblockList, shared::TRuleList::Unblock);
}

void TfrmeLocalFilters::sbBlockClick() {
    // Index 0 is the block page because it is added first in the constructor.
    if (PageControl1->currentIndex() == 0)
        AddBlockFilter();
    else
        AddUnblockFilter();
}

void TfrmeLocalFilters::AddBlockFilter() { shared::AddRuleFromDialog(this, shared::TRuleList::Block); }

void TfrmeLocalFilters::AddUnblockFilter() { shared::AddRuleFromDialog(this, shared::TRuleList::Unblock); }

void TfrmeLocalFilters::sbRemoveClick() { RemoveFilter(); }

void TfrmeLocalFilters::RemoveFilter() {
    if (PageControl1->currentIndex() == 0)
        RemoveBlockFilter();
    else
        RemoveUnblockFilter();
}

// Given the block page's own tree, so a selection left on the other page is never used.
void TfrmeLocalFilters::RemoveBlockFilter() { shared::RemoveSelectedRule(this, lvBlockList, shared::TRuleList::Block); }

void TfrmeLocalFilters::RemoveUnblockFilter() {
    shared::RemoveSelectedRule(this, lvUnblockList, shared::TRuleList::Unblock);
}

}  // namespace mainwindow
