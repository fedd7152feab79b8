/*
 * Tests the X11 window system against an Xvfb server of the test's own. The fixture starts Xvfb,
 * skips when it could not, and opens one TWindowSystem on it. The tests cover finding top-level
 * windows by class, messages that a second connection posts to the message window and that arrive
 * through EventFd and TakeMessages, posts to windows that are gone, and the object returned when
 * there is no display. WaitForMessages polls the event descriptor until the first batch of
 * messages arrives.
 */
#include "platform/X11WindowSystem.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "TraySupport.h"
#include "testsupport/TestSupport.h"

namespace {

using platform::TWindowMessage;
using platform::TWindowSystem;
using traytest::TTestWindow;

constexpr const char* kOEClass = "Outlook Express Browser Class";

class X11WindowSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty display name means Xvfb did not start, so every test of this fixture is skipped
        // rather than failed.
        if (FXvfb.DisplayName().empty()) GTEST_SKIP() << "Xvfb could not be started; the X11 window system is untested";
        FWindows = platform::OpenX11WindowSystem(FXvfb.DisplayName());
        ASSERT_NE(FWindows, nullptr);
    }

    // Messages for `windows`, waiting up to two seconds for the first.
    static std::vector<TWindowMessage> WaitForMessages(TWindowSystem& windows) {
        // The two-second deadline is checked only between polls, so a wait can run up to 50 ms
        // past it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<TWindowMessage> messages;
        while (messages.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{windows.EventFd(), POLLIN, 0};
            // The poll's result is ignored: TakeMessages runs after every wake or 50 ms timeout,
            // so a message already read off the socket is not missed.
            poll(&wait, 1, 50);
            messages = windows.TakeMessages();
        }
        return messages;
    }

    // FXvfb is declared before FWindows, so it is destroyed after it: the connection closes while
    // its server still runs.
    traytest::TXvfb FXvfb;
    std::unique_ptr<TWindowSystem> FWindows;
};

TEST_F(X11WindowSystemTest, FindsATopLevelWindowByItsClass) {
    TTestWindow other(FXvfb.DisplayName(), "SomethingElse");
    // Only a window of another class exists, so the search must find nothing (0).
    EXPECT_EQ(FWindows->FindTopLevelWindow(kOEClass), 0u);

    TTestWindow plain(FXvfb.DisplayName(), kOEClass);
    EXPECT_EQ(FWindows->FindTopLevelWindow(kOEClass), plain.Handle());
    EXPECT_EQ(FWindows->FindTopLevelWindow("outlook express browser class"), plain.Handle()) << "case is ignored";
    EXPECT_EQ(FWindows->FindTopLevelWindow("Outlook Express"), 0u) << "the whole class must match";
    EXPECT_EQ(FWindows->WindowClassName(plain.Handle()), kOEClass);

    plain.Close();
    // Close ends the other connection, and the server destroys its window, so the same search now
    // yields 0.
    EXPECT_EQ(FWindows->FindTopLevelWindow(kOEClass), 0u);
    EXPECT_EQ(FWindows->WindowClassName(plain.Handle()), "") << "a window that is gone has no class";
    EXPECT_EQ(FWindows->WindowClassName(0), "");
}

TEST_F(X11WindowSystemTest, FindsAWindowThatAWindowManagerHasFramed) {
    // The window sits inside a frame without a class, so the search must look below the frame to
    // find it.
    TTestWindow framed(FXvfb.DisplayName(), "ThorBrowserWndClass", true);
    EXPECT_EQ(FWindows->FindTopLevelWindow("ThorBrowserWndClass"), framed.Handle());
}

TEST_F(X11WindowSystemTest, AMessagePostedToTheMessageWindowArrivesOnceAndInOrder) {
    ASSERT_NE(FWindows->MessageWindow(), 0u);
    ASSERT_GE(FWindows->EventFd(), 0);
    // Another program (here: another connection) posts to this program's message window.
    std::unique_ptr<TWindowSystem> plugin = platform::OpenX11WindowSystem(FXvfb.DisplayName());
    // A second window system stands for the plug-in and posts to the fixture's message window,
    // which only the first connection reads.
    ASSERT_TRUE(plugin->PostWindowMessage(FWindows->MessageWindow(), {0x1401, 7, -8}));
    ASSERT_TRUE(plugin->PostWindowMessage(FWindows->MessageWindow(), {0x1402, 0, 0}));
    // Posted to another window: not this program's message.
    ASSERT_TRUE(plugin->PostWindowMessage(plugin->MessageWindow(), {0x1401, 1, 1}));

    std::vector<TWindowMessage> messages = WaitForMessages(*FWindows);
    // Two posts can arrive in separate batches. Batches are gathered until both are in, or until a
    // wait returns nothing.
    while (messages.size() < 2) {
        std::vector<TWindowMessage> more = WaitForMessages(*FWindows);
        if (more.empty()) break;
        messages.insert(messages.end(), more.begin(), more.end());
    }
    EXPECT_EQ(messages, (std::vector<TWindowMessage>{{0x1401, 7, -8}, {0x1402, 0, 0}}));
    // Nothing is left over: each message arrives once, and the post to the plug-in's own window
    // never shows up here.
    EXPECT_TRUE(FWindows->TakeMessages().empty());
}

TEST_F(X11WindowSystemTest, PostingToAWindowThatIsGoneFails) {
    TTestWindow gone(FXvfb.DisplayName(), kOEClass);
    uint32_t handle = gone.Handle();
    gone.Close();
    EXPECT_FALSE(FWindows->PostWindowMessage(handle, {0x1401, 0, 0}));
    // Handle 0 fails as well, without a server round trip being needed to tell.
    EXPECT_FALSE(FWindows->PostWindowMessage(0, {0x1401, 0, 0}));
    // The connection still works after the failed request.
    TTestWindow live(FXvfb.DisplayName(), kOEClass);
    EXPECT_EQ(FWindows->FindTopLevelWindow(kOEClass), live.Handle());
}

TEST(WindowSystemTest, WithoutADisplayNothingIsFoundAndNothingArrives) {
    // No server listens on this display number, so opening it directly gives nullptr.
    EXPECT_EQ(platform::OpenX11WindowSystem(":987654"), nullptr);
    testsupport::TScopedEnv noDisplay("DISPLAY", nullptr);
    // With DISPLAY unset, OpenWindowSystem still returns an object. As the checks below expect, it
    // finds nothing, has no message window or descriptor, and posts fail.
    std::unique_ptr<TWindowSystem> windows = platform::OpenWindowSystem();
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows->FindTopLevelWindow(kOEClass), 0u);
    EXPECT_EQ(windows->MessageWindow(), 0u);
    EXPECT_EQ(windows->EventFd(), -1);
    EXPECT_TRUE(windows->TakeMessages().empty());
    EXPECT_FALSE(windows->PostWindowMessage(1, {0x1401, 0, 0}));
}

}  // namespace
