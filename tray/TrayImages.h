#pragma once
// The pictures of the tray icon, drawn here: the base icon shown until the proxy reports a state, and the
// three images of the icon list that the proxy's state selects. Each is drawn for a 16 x 16 grid in the
// sixteen standard colours and scales to the sizes a desktop asks for. Needs a QGuiApplication for QIcon.

#include <QIcon>
#include <QImage>

namespace tray {

enum class TTrayImage {
    Base,                // the program's own icon: a white V on a navy disc
    Chequered,           // image 0: a yellow-and-black chequered square
    ClosedEnvelope,      // image 1: a closed envelope
    OpenEnvelopeBanded,  // image 2: an open envelope crossed by a yellow-and-black band
};

// How many images the icon list holds (indexes 0 to 2).
inline constexpr int kImageListCount = 3;

// `image` drawn at `size` x `size` pixels.
QImage DrawTrayImage(TTrayImage image, int size);
// `image` at the sizes a notification area uses.
QIcon TrayIcon(TTrayImage image);
// The picture of index `index` (0 to 2) of the icon list.
TTrayImage ImageListImage(int index);

}  // namespace tray
