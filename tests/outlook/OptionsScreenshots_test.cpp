// Pictures of the add-in's options page for people, rendered on a real X server (Xvfb) and saved in
// <build>/screenshots/: the mail client's options dialog with the page on each of its four tabs, filled from
// a whitelist file and rules recorded through the engine.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTabBar>
#include <QTest>

#include "../tray/ScreenshotMain.h"
#include "AddinFixture.h"
#include "outlook/host/FormOptionsDialog.h"
#include "platform/Settings.h"
#include "shared/EngineBinding.h"

namespace outlooktest {
namespace {

using traytest::ScreenshotFile;

class OptionsScreenshotTest : public TAddinTest {
protected:
    void SetUp() override {
        if (!traytest::ScreenshotXvfb() || QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "Xvfb could not be started; no screenshot of the options page is taken";
        TAddinTest::SetUp();
    }
};

TEST_F(OptionsScreenshotTest, EachTabOfTheOptionsPage) {
    testsupport::WriteFile(ReadSetting(platform::kSectionMain, "DataDirectory").value_or("") +
                               ReadSetting(platform::kSectionMain, "WhiteList").value_or(""),
                           "anna@friends.example\r\nclub.example\r\nnewsletter@shop.example\r\nhome.example\r\n");
    // The rules go in through this test's own engine copy, which goes again before the add-in loads its own.
    ASSERT_TRUE(shared::BindEngine());
    shared::EngineBlock(false, "winner@lottery.example", "lottery.example", "", 1);
    shared::EngineBlock(false, "", "pills.example", "", 2);
    shared::EngineBlock(false, "", "", "Cheap pills", 4);
    shared::EngineUnBlock(false, "board@club.example", "club.example", "Minutes of the meeting", 5);
    shared::EngineUnBlock(false, "", "friends.example", "", 2);
    shared::UnbindEngine();
    StartMailClient();

    outlook::host::TFormOptionsDialog dialog(App().OpenOptionsDialog());
    auto* tabs = dialog.findChild<QTabBar*>("TabControl1");
    ASSERT_NE(tabs, nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const char* const files[] = {"outlook-options-general.png", "outlook-options-whitelist.png",
                                 "outlook-options-localblocks.png", "outlook-options-localunblocks.png"};
    for (int tab = 0; tab < 4; ++tab) {
        tabs->setCurrentIndex(tab);
        if (tab == 1) dialog.findChild<QListWidget*>("lbxWhiteList")->setCurrentRow(1);
        QTest::qWait(300);
        EXPECT_TRUE(dialog.grab().save(ScreenshotFile(files[tab]))) << files[tab];
    }
}

}  // namespace
}  // namespace outlooktest
