#pragma once
// The main window's opening and closing, as libvarnok.so's ShowScreen runs them, and the desktop's beep for
// the proxy. Main thread only (the host program's GUI thread).

#include <cstdint>

#include "mainwindow/FormMainWindow.h"
#include "proxy/Pop3ServerModule.h"

namespace mainwindow {

// The login gate; ImageState 0 when IconReset is set; the window made and its whitelist loaded from the
// whitelist file (a file that does not exist yet is an empty list); the call waits until the window is
// closed (the window blocks no other: the tray's menu works meanwhile); the whitelist written back (while the
// engine is bound); Suspend as it was before the opening. A call while the window is open brings it to the
// front. A failed gate, or a failure before the window shows, ends the opening without a message. `handle` is the
// caller's window; on this desktop the window is not tied to it (the tray program's window is never mapped, and a
// dialog owned by an unmapped window may not show).
void ShowScreen(uint32_t handle, proxy::TdmPop3Server& server, const TProxyExports& exports);

// With a QApplication in the process, the proxy's beep (a failed fetch) becomes the desktop's, played on the
// GUI thread whichever thread asks for it. Without one, nothing changes.
void InstallDesktopBeep();

}  // namespace mainwindow
