#pragma once
// Dialogs of the add-in that a window of the mail client owns. The mail client hands the add-in a window
// handle only (an explorer's, through IOleWindow); a parented form finds the window of that handle in this
// process and shows itself over it. Every live parented form is in ParentedFormList, and the owner watch,
// installed on the mail client's Qt application when the add-in loads, closes and destroys each form whose
// owner window closes: a form shown modally leaves its modal loop first (with Cancel), then goes. Whoever
// shows a parented form holds it through a QPointer, which the watch may clear.
//
// Thread-safety: the mail client's GUI thread only.

#include <QDialog>
#include <cstdint>
#include <vector>

namespace outlook {

// What a dialog class adds to itself to be a parented form. Construction registers the dialog and gives it
// its owner; destruction takes it out of the list.
class TParentedForm {
public:
    TParentedForm(const TParentedForm&) = delete;
    TParentedForm& operator=(const TParentedForm&) = delete;

    // The handle of the owner window (0: none).
    uintptr_t FParentWnd;
    QDialog& Form() const { return FForm; }

protected:
    // `form` is the dialog that derives from this class, not yet shown; it becomes a window owned by the
    // window of `parentWnd` when this process shows one with that handle, and an unowned window otherwise.
    TParentedForm(QDialog& form, uintptr_t parentWnd);
    ~TParentedForm();

private:
    QDialog& FForm;
};

// The live parented forms, oldest first.
const std::vector<TParentedForm*>& ParentedFormList();

// The owner watch: installed on the running Qt application (nothing without one) and removed again; the
// add-in library installs it at start-up and removes it, with the list, at its last shut-down.
void InstallOwnerWatch();
void RemoveOwnerWatch();

// The top-level widget of this process whose native window has the handle `window`; null for none.
QWidget* WindowOfHandle(uintptr_t window);

}  // namespace outlook
