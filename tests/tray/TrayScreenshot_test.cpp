// The tray icon on a real notification area: Xvfb with a small XEmbed system-tray host made here, TessaryTray's
// form on Qt's X11 platform in this process. The run saves pictures for people in <build>/screenshots/.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ScreenshotMain.h"
#include "testsupport/TestSupport.h"
#include "tray/FormMain.h"
#include "tray/TrayImages.h"

// Xlib after Qt and GoogleTest: its macros (Bool, Status, None) clash with their headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The notification area's place and size on the screen.
constexpr int kAreaX = 900, kAreaY = 0, kAreaWidth = 200, kAreaHeight = 32;
constexpr int kIconSize = 24;

// A notification area as the freedesktop.org system tray protocol describes it: it owns the selection
// _NET_SYSTEM_TRAY_S0, announces itself with a MANAGER message and embeds every icon window that asks to
// dock.
class TTrayHost {
public:
    explicit TTrayHost(const std::string& displayName) {
        FDisplay = XOpenDisplay(displayName.c_str());
        Window root = DefaultRootWindow(FDisplay);
        // A desktop of one plain colour, for the screenshot.
        XSetWindowBackground(FDisplay, root, 0x3A6EA5);
        XClearWindow(FDisplay, root);
        FArea = XCreateSimpleWindow(FDisplay, root, kAreaX, kAreaY, kAreaWidth, kAreaHeight, 0, 0, 0xC0C0C0);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(FDisplay, FArea, CWOverrideRedirect, &attributes);
        XMapWindow(FDisplay, FArea);
        Atom selection = XInternAtom(FDisplay, "_NET_SYSTEM_TRAY_S0", False);
        FOpcode = XInternAtom(FDisplay, "_NET_SYSTEM_TRAY_OPCODE", False);
        long horizontal = 0;
        XChangeProperty(FDisplay, FArea, XInternAtom(FDisplay, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
        XSetSelectionOwner(FDisplay, selection, FArea, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(FDisplay, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(FArea);
        XSendEvent(FDisplay, root, False, StructureNotifyMask, &manager);
        XSync(FDisplay, False);
    }
    ~TTrayHost() { XCloseDisplay(FDisplay); }
    TTrayHost(const TTrayHost&) = delete;
    TTrayHost& operator=(const TTrayHost&) = delete;

    // Embeds the icons that asked to dock since the last call.
    void Process() {
        while (XPending(FDisplay) > 0) {
            XEvent event;
            XNextEvent(FDisplay, &event);
            constexpr long kRequestDock = 0;
            if (event.type != ClientMessage || event.xclient.message_type != FOpcode ||
                event.xclient.data.l[1] != kRequestDock)
                continue;
            // An icon that asks again keeps its place.
            auto icon = static_cast<Window>(event.xclient.data.l[2]);
            auto place = std::find(FDocked.begin(), FDocked.end(), icon);
            if (place == FDocked.end()) place = FDocked.insert(place, icon);
            int slot = static_cast<int>(place - FDocked.begin());
            XReparentWindow(FDisplay, icon, FArea, 4 + slot * (kIconSize + 4), (kAreaHeight - kIconSize) / 2);
            XResizeWindow(FDisplay, icon, kIconSize, kIconSize);
            XMapRaised(FDisplay, icon);
            XSync(FDisplay, False);
        }
    }
    // How many icons have docked.
    int Docked() const { return static_cast<int>(FDocked.size()); }

private:
    Display* FDisplay = nullptr;
    Window FArea = 0;
    Atom FOpcode = 0;
    std::vector<Window> FDocked;
};

QString ScreenshotDir() {
    QString dir = QString::fromStdString(testsupport::BuildBinDir()) + "../screenshots";
    QDir().mkpath(dir);
    return dir;
}

int Count(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).rgb() == colour.rgb()) ++count;
    return count;
}

// The notification area on the test's X server, one for all the tests (an icon docks in the area that was
// there when its program started, as on a desktop), and a program folder with the test proxy, which has two
// accounts.
class TrayScreenshotTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { FHost.reset(); }
    void SetUp() override {
        if (!traytest::ScreenshotXvfb() || QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "Xvfb could not be started; no screenshot of the tray icon is taken";
        if (!FHost) FHost = std::make_unique<TTrayHost>(traytest::ScreenshotXvfb()->DisplayName());
        QObject::connect(&FHostTimer, &QTimer::timeout, [] { FHost->Process(); });
        FHostTimer.start(20);
    }
    // Starts the tray program's form (FForm), whose icon docks in the notification area.
    void StartDocked() {
        const int before = FHost->Docked();
        FForm = std::make_unique<tray::TfrmVarnokTray>(FProgram.Path(), nullptr);
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        ASSERT_TRUE(QTest::qWaitFor([before] { return FHost->Docked() == before + 1; }, 5000))
            << "the icon never asked to dock";
        // The first poll shows what the proxy chooses: image 0, the chequered square.
        ASSERT_TRUE(QTest::qWaitFor([this] { return FForm->IconIndex() == 0; }, 3000));
    }

    static inline std::unique_ptr<TTrayHost> FHost;
    testsupport::TTestUser FUser;
    testsupport::TScopedEnv FAccounts{"VARNOK_TRAY_FIXTURE_ACCOUNTS", "1=Home mail;2=Work"};
    traytest::TProgramDir FProgram{{traytest::kFullProxy}};
    QTimer FHostTimer;
    std::unique_ptr<tray::TfrmVarnokTray> FForm;
};

TEST_F(TrayScreenshotTest, TheIconDocksInTheNotificationAreaAndShowsItsMenu) {
    ASSERT_NO_FATAL_FAILURE(StartDocked());
    tray::TfrmVarnokTray& form = *FForm;
    QTest::qWait(300);
    QScreen* screen = QGuiApplication::primaryScreen();
    QImage area = screen->grabWindow(0, kAreaX, kAreaY, kAreaWidth, kAreaHeight).toImage();
    EXPECT_GT(Count(area, QColor(255, 255, 0)), kIconSize * kIconSize / 4) << "the chequered square shows";

    auto* menu = form.findChild<QMenu*>("pmTessary");
    menu->popup(QPoint(kAreaX, kAreaY + kAreaHeight));
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 3000));
    form.findChild<QMenu*>("mnuCheck")->popup(menu->actionGeometry(menu->actions()[2]).topRight() + menu->pos());
    QTest::qWait(500);
    QRect shot(kAreaX - 20, 0, 380, menu->height() + kAreaHeight + 20);
    EXPECT_TRUE(screen->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height())
                    .save(ScreenshotDir() + "/tray-icon-and-menu.png"));
    menu->hide();
}

// The visible top-level widget of class `className` (Qt's notification balloon, its tooltip); null when none
// shows.
QWidget* ShownTopLevel(const char* className) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && QString(widget->metaObject()->className()) == className) return widget;
    return nullptr;
}

// The texts of the labels of `widget`, one after another.
std::string LabelTexts(const QWidget& widget) {
    std::string texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) texts += label->text().toStdString() + "\n";
    return texts;
}

TEST_F(TrayScreenshotTest, AFailedFetchShowsItsReasonInANotificationAndTheTooltipUntilTheNextGoodFetch) {
    ASSERT_NO_FATAL_FAILURE(StartDocked());
    tray::TfrmVarnokTray& form = *FForm;
    // The test proxy's own export, which sets what its GetFetchFailure answers.
    void* proxy = dlopen((FProgram.Path() + "libvarnok.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(proxy, nullptr);
    auto setFailure = reinterpret_cast<void (*)(int32_t, const char*)>(dlsym(proxy, "FixtureSetFetchFailure"));
    dlclose(proxy);
    ASSERT_NE(setFailure, nullptr);

    // The proxy tells why the last fetch of "Home mail" failed.
    const std::string reason =
        "the server refused the user name or password: check them in the account's properties (the server said "
        "\"-ERR [AUTH] Authentication failed.\")";
    setFailure(1, reason.c_str());
    form.tmpCheckPopStatesTimer();
    QWidget* balloon = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&balloon] { return (balloon = ShownTopLevel("QBalloonTip")) != nullptr; }, 3000))
        << "no notification shows";
    EXPECT_NE(LabelTexts(*balloon).find("Varnok cannot fetch the mail of Home mail"), std::string::npos)
        << LabelTexts(*balloon);
    EXPECT_NE(LabelTexts(*balloon).find(reason), std::string::npos) << LabelTexts(*balloon);
    QTest::qWait(300);
    QScreen* screen = QGuiApplication::primaryScreen();
    // Saves the notification area and `shown` (the notification, the tooltip) as they are on the screen.
    auto save = [screen](const char* name, const QWidget& shown) {
        const QRect shot = shown.frameGeometry()
                               .united(QRect(kAreaX, kAreaY, kAreaWidth, kAreaHeight))
                               .adjusted(-20, 0, 20, 20)
                               .intersected(screen->geometry());
        EXPECT_TRUE(
            screen->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()).save(traytest::ScreenshotFile(name)))
            << name;
    };
    save("tray-fetch-failure-notice.png", *balloon);
    // The person clicks the notification away.
    QTest::mouseClick(balloon, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return ShownTopLevel("QBalloonTip") == nullptr; }, 3000));

    // The pointer rests on the icon: its tooltip names the account and the reason. The rest is told to the icon
    // as the pointer's tooltip event, since Xvfb has no person moving the pointer.
    QWidget* icon = ShownTopLevel("QSystemTrayIconSys");
    ASSERT_NE(icon, nullptr);
    // True when the tooltip shows.
    auto hover = [icon] {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return ShownTopLevel("QTipLabel") == nullptr; }, 3000)) return false;
        QHelpEvent rest(QEvent::ToolTip, icon->rect().center(), icon->geometry().center());
        QApplication::sendEvent(icon, &rest);
        const bool shown = QTest::qWaitFor([] { return ShownTopLevel("QTipLabel") != nullptr; }, 3000);
        QTest::qWait(300);
        return shown;
    };
    ASSERT_TRUE(hover()) << "no tooltip shows";
    EXPECT_EQ(QToolTip::text().toStdString(), "Varnok\nHome mail: " + reason);
    save("tray-fetch-failure-tooltip.png", *ShownTopLevel("QTipLabel"));

    // The account's next fetch goes well: the tooltip names no failure, and nothing is told.
    setFailure(1, "");
    form.tmpCheckPopStatesTimer();
    EXPECT_EQ(form.findChild<QSystemTrayIcon*>()->toolTip().toStdString(), "Varnok");
    ASSERT_TRUE(hover()) << "no tooltip shows";
    EXPECT_EQ(QToolTip::text().toStdString(), "Varnok");
    EXPECT_EQ(ShownTopLevel("QBalloonTip"), nullptr) << "a good fetch tells nothing";
    save("tray-fetch-failure-cleared.png", *ShownTopLevel("QTipLabel"));
    QToolTip::hideText();
}

TEST_F(TrayScreenshotTest, ThePicturesOfTheIconList) {
    // The base icon and the three images, at 16 pixels as drawn, 16 pixels enlarged and at 48 pixels.
    const tray::TTrayImage images[] = {tray::TTrayImage::Base, tray::TTrayImage::Chequered,
                                       tray::TTrayImage::ClosedEnvelope, tray::TTrayImage::OpenEnvelopeBanded};
    QImage sheet(4 * 140, 220, QImage::Format_ARGB32);
    sheet.fill(QColor(230, 230, 230));
    QPainter painter(&sheet);
    for (int i = 0; i < 4; ++i) {
        QImage small = tray::DrawTrayImage(images[i], 16);
        painter.drawImage(QRect(i * 140 + 6, 6, 128, 128), small);
        painter.drawImage(i * 140 + 6, 150, tray::DrawTrayImage(images[i], 48));
        painter.drawImage(i * 140 + 80, 166, small);
    }
    painter.end();
    EXPECT_TRUE(sheet.save(ScreenshotDir() + "/tray-images.png"));
}

}  // namespace
