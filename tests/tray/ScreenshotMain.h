#pragma once
// The main() of the screenshot test programs (ScreenshotMain.cpp, built into each): the tests run under an X
// server of their own (Xvfb) so that the pictures are what a person sees, or offscreen where none starts.

#include "TraySupport.h"

namespace traytest {

// The X server of the running screenshot program; null when the tests run offscreen.
const TXvfb* ScreenshotXvfb();

}  // namespace traytest
