#pragma once
// The block and unblock dialogs of the add-in's commands, owned by the explorer window the command came from.
// Each asks which parts of the selected message a rule takes (the sender, its domain, the subject) and, for
// blocking, whether the rule goes to the global list service or stays private. The command fills in the
// message's texts (Decorate), shows the dialog modally and releases it.
//
// Results: Block: "Global Block" QDialog::Accepted, "Private Block" shared::mrYes, "Cancel", Escape and the
// close box QDialog::Rejected. Unblock: "Unblock" QDialog::Accepted, the others QDialog::Rejected.
// Thread-safety: the mail client's GUI thread only.

#include <cstdint>

#include "outlook/ParentedForm.h"
#include "shared/RuleDialog.h"

namespace outlook {

class TfrmBlockSettings final : public shared::TfrmBlockRule, public TParentedForm {
    Q_OBJECT
public:
    // A dialog owned by the window `parentWnd`, at its designed place on the screen.
    explicit TfrmBlockSettings(uintptr_t parentWnd);
};

class TfrmUnblockSettings final : public shared::TfrmUnblockRule, public TParentedForm {
    Q_OBJECT
public:
    explicit TfrmUnblockSettings(uintptr_t parentWnd);
};

}  // namespace outlook
