// Pictures of the add-in in the simulated mail client for people, rendered on a real X server (Xvfb) and
// saved in <build>/screenshots/: the mail window with the add-in's buttons and its open "Varnok" menu, the
// block settings dialog, and mail the classifier was unsure of in its category.

#include <gtest/gtest.h>

#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "../tray/ScreenshotMain.h"
#include "AddinFixture.h"
#include "ModalAnswers.h"
#include "outlook/host/FormMailClient.h"
#include "shared/EngineBinding.h"

namespace outlooktest {
namespace {

using outlook::host::TFormMailClient;
using outlook::host::THostExplorer;
using outlook::host::THostItem;

// Skips before TAddinTest::SetUp runs, so no add-in fixture is built when no picture can be taken.
class AddinScreenshotTest : public TAddinTest {
protected:
    void SetUp() override {
        // Both conditions are needed: Xvfb has to start, and Qt has to run on the xcb platform.
        if (!traytest::ScreenshotXvfb() || QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "Xvfb could not be started; no screenshot of the add-in is taken";
        TAddinTest::SetUp();
    }
};

TEST_F(AddinScreenshotTest, TheMailWindowWithTheAddinsCommandsAndTheBlockDialog) {
    THostExplorer& explorer = App().ExplorerList().Open(Inbox());
    TFormMailClient window(
        Client(), explorer, [] {}, [] {});
    // A fixed size, so every run produces pictures of the same dimensions.
    window.resize(760, 420);
    StartMailClient();
    TRef<THostItem> first = App().Deliver(Inbox(), Mail("deals@bargains.example", "Your exclusive offer inside"));
    App().Deliver(Inbox(), Mail("jo@friends.example", "Dinner on Friday?"));
    // The first mail is selected before Refresh, so the picture shows it as selected.
    explorer.Select({first});
    window.Refresh();
    traytest::SaveScreenshot(window, "outlook-toolbar.png");

    // The "Varnok" menu opened under its button, drawn over the window.
    auto* menu = window.findChild<QMenu*>();
    auto* toolbar = window.findChild<QToolBar*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(toolbar, nullptr);
    // The tool button that shows the menu's action. The menu opens at that button's lower-left
    // corner, given in global coordinates.
    QWidget* opener = toolbar->widgetForAction(menu->menuAction());
    ASSERT_NE(opener, nullptr);
    menu->popup(opener->mapToGlobal(QPoint(0, opener->height())));
    // Waits so the popup is shown and painted before it is grabbed.
    QTest::qWait(300);
    QPixmap shot = window.grab();
    {
        // window.grab does not include the separate popup window, so the menu's own picture is
        // painted onto the shot at its position mapped into the window. The braces end the painter
        // before the picture is saved.
        QPainter painter(&shot);
        painter.drawPixmap(window.mapFromGlobal(menu->pos()), menu->grab());
    }
    menu->hide();
    EXPECT_TRUE(shot.save(traytest::ScreenshotFile("outlook-menu.png")));

    TModalAnswers answers;
    // Runs on the dialog that the Block button opens: it waits, saves the dialog's picture, then
    // clicks Button3.
    answers.Next([](QWidget& dialog) {
        QTest::qWait(300);
        EXPECT_TRUE(dialog.grab().save(traytest::ScreenshotFile("outlook-block-settings.png")));
        TModalAnswers::Click("Button3")(dialog);
    });
    explorer.Bars().Find("Standard")->Controls().Find("Block")->Click();
}

TEST_F(AddinScreenshotTest, TheMailWindowWithMailTheClassifierWasUnsureOf) {
    // The engine is bound only to train the classifier and find the doubtful words; it is unbound
    // before the mail client starts.
    ASSERT_TRUE(shared::BindEngine());
    ASSERT_NO_FATAL_FAILURE(TrainClassifier());
    const std::optional<std::string> doubtful = DoubtfulWords();
    shared::UnbindEngine();
    ASSERT_TRUE(doubtful);
    THostExplorer& explorer = App().ExplorerList().Open(Inbox());
    TFormMailClient window(
        Client(), explorer, [] {}, [] {});
    window.resize(760, 420);
    StartMailClient();
    App().Deliver(Inbox(), Mail("jo@friends.example", "Dinner on Friday?"));
    TRef<THostItem> unsure = App().Deliver(Inbox(), Worded("stranger@unknown.test", doubtful->c_str(), 100));
    App().Deliver(Inbox(), Worded("board@club.example", kGoodWords, 2));
    // The picture is worth taking only if the mail made of doubtful words was given the unsure
    // category.
    ASSERT_EQ(unsure->Fields().Categories, "Varnok: unsure");
    explorer.Select({unsure});
    window.Refresh();
    traytest::SaveScreenshot(window, "outlook-unsure.png");
}

}  // namespace
}  // namespace outlooktest
