#pragma once
// The main() of the screenshot test programs (ScreenshotMain.cpp, built into each): the tests run under an X
// server of their own (Xvfb) so that the pictures are what a person sees, or offscreen where none starts.

#include <QString>

#include "TraySupport.h"

class QWidget;

namespace traytest {

// The file `name` in <build>/screenshots/; the folder is made when missing.
QString ScreenshotFile(const char* name);
// Shows `widget`, lets it paint, and saves what it shows in the file `name` there.
void SaveScreenshot(QWidget& widget, const char* name);

// The X server of the running screenshot program; null when the tests run offscreen.
const TXvfb* ScreenshotXvfb();

}  // namespace traytest
