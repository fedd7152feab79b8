#pragma once
// The window system of an X11 desktop (target varnok_platform_x11, the only part of the platform layer that
// links Xlib).

#include <memory>
#include <string>

#include "platform/WindowSystem.h"

namespace platform {

// Connects to the X display `displayName` (empty: $DISPLAY) with a connection of its own. Null when the
// display cannot be opened.
std::unique_ptr<TWindowSystem> OpenX11WindowSystem(const std::string& displayName = {});

// The desktop's window system: X11 when $DISPLAY opens, else the null window system.
std::unique_ptr<TWindowSystem> OpenWindowSystem();

}  // namespace platform
