#pragma once
// The pictures and the face setting of the add-in's command-bar controls. The commands themselves are
// members of TTessary (Addin.h).
//
// Thread-safety: the mail client's GUI thread only; both need a Qt GUI application.

#include <QImage>

#include "outlook/model/OutlookModel.h"

namespace outlook {

// The pictures of the image list ilVarnokOutlook: 32 x 20 pixels on a transparent ground.
inline constexpr int kImageBlock = 0;
inline constexpr int kImageUnblock = 1;
inline constexpr int kImageWeb = 2;
QImage ilVarnokOutlook(int index);

// Gives `control` the picture `index` of ilVarnokOutlook as its face, beside its caption, through the
// clipboard as the mail client wants it. What the clipboard held before (text, rich text, a picture) is put
// back afterwards; when it held none of these the picture stays on it. Failures are ignored.
void SetControlFace(int index, om::CommandBarControl* control);

}  // namespace outlook
