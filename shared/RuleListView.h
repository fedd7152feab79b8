#pragma once
// The user's local block and unblock rules in a list view, as the main window's filter view and the
// mail-client add-in's options page show them: one row per rule in the engine's order, its caption the rule's
// text and its data (Qt::UserRole) the rule's ID; new rules come from the add-filter dialog, and the selected
// rule goes after a question (target varnok_ruledialogs, Qt Widgets). Main thread only.

#include <functional>

class QTreeWidget;
class QWidget;

namespace shared {

enum class TRuleList { Block, Unblock };

// Refills `view` with the rules of `list`, its updates held back meanwhile; empty without the engine. The rule
// chosen before stays chosen when it is still there.
void FillRuleListView(QTreeWidget* view, TRuleList list);
// Opens the add-filter dialog over `owner` and, on OK, hands its rule to the engine through the rule queue, so
// that a rule for the global list service does not hold the window while the service answers: a block rule
// goes to the service when its "Global filter" box is ticked; an unblock rule stays here, and the dialog hides
// that box. The three texts go whether or not their boxes are ticked; the rule's kind says which count. Once
// the engine has taken the rule, `recorded` runs on the owner's thread, while `owner` still exists; a failure
// shows in an error box over it instead.
void AddRuleFromDialog(QWidget* owner, TRuleList list, std::function<void()> recorded = {});
// Asks before the selected rule of `view` (a view of `list`) goes, and refills `view` when the engine removed
// it. Nothing without a selection.
void RemoveSelectedRule(QWidget* owner, QTreeWidget* view, TRuleList list);

}  // namespace shared
