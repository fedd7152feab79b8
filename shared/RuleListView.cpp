/*
 * Keeps a list view in step with the engine's block or unblock rules. FillRuleListView rebuilds
 * the rows from BlockListItems or UnblockListItems. AddRuleFromDialog collects a rule in the
 * add-filter dialog and posts it to the rule queue, which reports back on the owner's thread.
 * RemoveSelectedRule asks first, then removes the rule through the engine at once and refills the
 * view.
 */
#include "shared/RuleListView.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTreeWidget>

#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/FormAddToFilters.h"
#include "shared/Guarded.h"
#include "shared/MessageBox.h"

namespace shared {

namespace {

constexpr const char* kRemoveBlockQuestion = "Are you sure you want to remove the Blocking rule?";
constexpr const char* kRemoveUnblockQuestion = "Are you sure you want to remove the Unblocking rule?";

}  // namespace

void FillRuleListView(QTreeWidget* view, TRuleList list) {
    // A rule that a queued request added refills the list at any moment: the rule chosen stays chosen.
    const QTreeWidgetItem* current = view->currentItem();
    // The ID is kept rather than the item, because clear() below deletes every item; only a
    // current row that is also selected counts.
    const QVariant chosen = current != nullptr && current->isSelected() ? current->data(0, Qt::UserRole) : QVariant();
    // Held back so that clearing and adding every row repaints once, when updates are enabled
    // again.
    view->setUpdatesEnabled(false);
    view->clear();
    for (const TRuleItem& rule : list == TRuleList::Block ? BlockListItems() : UnblockListItems()) {
        auto* row = new QTreeWidgetItem(view, {QString::fromStdString(rule.Text)});
        row->setData(0, Qt::UserRole, rule.ID);
        if (chosen.isValid() && chosen.toInt() == rule.ID) view->setCurrentItem(row);
    }
    view->setUpdatesEnabled(true);
}

void AddRuleFromDialog(QWidget* owner, TRuleList list, std::function<void()> recorded) {
    const bool block = list == TRuleList::Block;
    TfrmAddToFilters dialog(owner);
    if (!block) dialog.cbxGlobal->hide();
    if (TModalDialogs::Exec(dialog) != QDialog::Accepted) return;
    const std::string sender = dialog.edtEmail->text().toStdString();
    const std::string domain = dialog.edtDomain->text().toStdString();
    const std::string subject = dialog.EdtSubject->text().toStdString();
    // The dialog's rule kind, narrowed to uint16_t for the engine call.
    const auto blockType = static_cast<uint16_t>(dialog.GetBlockType());
    const bool global = block && dialog.cbxGlobal->isChecked();
    // [=] copies the texts and flags into the job, which runs after this function and its dialog
    // are gone.
    RuleQueue().Post(
        [=] {
            // Only a block rule can be global; an unblock rule always passes false.
            if (block)
                EngineBlock(global, sender, domain, subject, blockType);
            else
                EngineUnBlock(false, sender, domain, subject, blockType);
        },
        owner,
        [owner, recorded = std::move(recorded)](std::exception_ptr failure) {
            Guarded(owner, [&] {
                // Rethrowing hands a failure to Guarded, so `recorded` runs only when the job
                // succeeded.
                if (failure) std::rethrow_exception(failure);
                if (recorded) recorded();
            });
        });
}

void RemoveSelectedRule(QWidget* owner, QTreeWidget* view, TRuleList list) {
    const bool block = list == TRuleList::Block;
    const QList<QTreeWidgetItem*> selected = view->selectedItems();
    if (selected.isEmpty()) return;
    // Only the first selected row is removed.
    const int32_t id = selected.first()->data(0, Qt::UserRole).toInt();
    if (TMessageBox::Question(owner, kConfirmCaption, block ? kRemoveBlockQuestion : kRemoveUnblockQuestion) !=
        QMessageBox::Yes)
        return;
    Guarded(owner, [&] {
        // A rule the engine keeps leaves the list as it is.
        if (block ? EngineRemoveBlock(id) : EngineRemoveUnBlock(id)) FillRuleListView(view, list);
    });
}

}  // namespace shared
