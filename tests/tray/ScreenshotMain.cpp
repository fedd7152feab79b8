/*
 * Starts an Xvfb server before the QApplication is built, so that Qt picks the xcb platform on it;
 * when no display name comes back, Qt runs offscreen instead. All GoogleTest tests then run inside
 * the application's scope, and the server is stopped only after the application is gone. The
 * helpers save widget grabs into the screenshots folder beside the build directory.
 */
#include "ScreenshotMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QWidget>
#include <memory>

#include "testsupport/TestSupport.h"

namespace {
std::unique_ptr<traytest::TXvfb> gXvfb;
}  // namespace

const traytest::TXvfb* traytest::ScreenshotXvfb() { return gXvfb.get(); }

QString traytest::ScreenshotFile(const char* name) {
    QString dir = QString::fromStdString(testsupport::BuildBinDir()) + "../screenshots";
    QDir().mkpath(dir);
    return dir + "/" + name;
}

void traytest::SaveScreenshot(QWidget& widget, const char* name) {
    widget.show();
    // The wait gives the newly shown widget time to paint before it is grabbed.
    QTest::qWait(300);
    EXPECT_TRUE(widget.grab().save(ScreenshotFile(name))) << name;
}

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
    // By now the QApplication has been destroyed, so Qt's connection to the display is closed
    // before the server is terminated.
    gXvfb.reset();
    return result;
}
