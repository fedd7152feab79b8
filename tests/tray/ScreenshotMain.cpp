#include "ScreenshotMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {
std::unique_ptr<traytest::TXvfb> gXvfb;
}  // namespace

const traytest::TXvfb* traytest::ScreenshotXvfb() { return gXvfb.get(); }

int main(int argc, char** argv) {
    // The X server comes first: the platform of the application is chosen when it is made.
    gXvfb = std::make_unique<traytest::TXvfb>();
    if (gXvfb->DisplayName().empty()) {
        gXvfb.reset();
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("DISPLAY", gXvfb->DisplayName().c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int result;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    gXvfb.reset();
    return result;
}
