#include "outlook/FormBlockSettings.h"

namespace outlook {

namespace {

constexpr const char* kBlockCaption = "Block Settings";
constexpr const char* kUnblockCaption = "Unblock Settings";
constexpr const char* kFromCaption = "have the same sender";
// Where the dialogs first appear on the screen; they are not centred over their owner.
constexpr QPoint kBlockPlace(345, 325);
constexpr QPoint kUnblockPlace(160, 326);

}  // namespace

TfrmBlockSettings::TfrmBlockSettings(uintptr_t parentWnd)
    : TfrmBlockRule("frmBlockSettings", kBlockCaption, kFromCaption, nullptr), TParentedForm(*this, parentWnd) {
    move(kBlockPlace);
}

TfrmUnblockSettings::TfrmUnblockSettings(uintptr_t parentWnd)
    : TfrmUnblockRule("frmUnblockSettings", kUnblockCaption, kFromCaption, {"Button2", "Button3", "Button4"}, nullptr),
      TParentedForm(*this, parentWnd) {
    move(kUnblockPlace);
}

}  // namespace outlook
