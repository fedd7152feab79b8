/*
 * Tests loading the filter engine library from the install directory, and the wrappers around its
 * exports. Each test points InstallDirectory at the real engine in the build's bin folder or at a
 * fixture folder, then calls BindEngine. TearDown always unbinds, so the global EngineBinding
 * starts empty for the next test. With the fixture engine, Recorded reads the engine's own record
 * of its last call, so a test can see the strings and numbers the wrappers passed. Without an
 * engine, every wrapper must return false or empty, or do nothing.
 */
#include "shared/EngineBinding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/ListServiceServer.h"
#include "platform/Network.h"
#include "platform/Settings.h"
#include "shared/FirstStart.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace shared;
using platform::TSettingsSection;
using testsupport::TScopedEnv;

// What the recording engine saw of the last call (same layout as in the fixture).
struct TRecordedCall {
    std::string Export, Sender, From, Domain, Subject, Recipient;
    int32_t Code = 0;
    uint32_t Flag = 0;
    int Erased = 0;
};

class EngineBindingTest : public ::testing::Test {
protected:
    // Settings and tables are created in a fresh program folder for each test.
    void SetUp() override { shared::SetUpSettingsAndTables(FProgram.Path() + "/"); }
    void TearDown() override { UnbindEngine(); }

    void InstallFrom(const std::string& folder) {
        TSettingsSection::ForWriting(platform::kSectionMain).WriteText("InstallDirectory", folder);
    }
    // Looks up RecordedCall in the bound module on each use. The reference points into the loaded
    // library, so it must not be used after UnbindEngine.
    TRecordedCall& Recorded() {
        using TRecordedCallProc = TRecordedCall* (*)();
        TRecordedCallProc recorded = nullptr;
        EXPECT_TRUE(EngineBinding.Module->Bind("RecordedCall", recorded));
        return *recorded();
    }

    testsupport::TTestUser FUser;
    testsupport::TTempDir FProgram;
};

TEST_F(EngineBindingTest, TheRealEngineInTheInstallDirectoryServesEveryWrapper) {
    InstallFrom(testsupport::BuildBinDir());
    ASSERT_TRUE(BindEngine());
    LoadEngineSettings();
    EXPECT_EQ(WhiteListFileName(), FUser.DataHome() + "/Varnok/WhiteList.txt");
    // With the connection state variable at "offline", the real engine reports no connection.
    TScopedEnv offline(platform::kConnectionStateVariable, "offline");
    EXPECT_FALSE(EngineHasConnection());
    EXPECT_FALSE(EngineCheckBlock("a@b.example", "b.example", "hello"));
    EXPECT_TRUE(EngineRemoveBlock(12345));
    EXPECT_TRUE(EngineRemoveUnBlock(12345));
    EXPECT_TRUE(BlockListItems().empty());
    EXPECT_TRUE(UnblockListItems().empty());

    SaveWhiteListFile({"friend@example.com", "", "example.org"});
    // Saving joins the lines with CR LF and keeps the empty one.
    EXPECT_EQ(testsupport::ReadFile(WhiteListFileName()), "friend@example.com\r\n\r\nexample.org\r\n");
    std::vector<std::string> lines{"old"};
    // Loading replaces the vector's contents, so "old" is gone.
    LoadWhiteListFile(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"friend@example.com", "", "example.org"}));
}

TEST_F(EngineBindingTest, WrappersPassShortStringsInTheEnginesOrder) {
    InstallFrom(testsupport::BuildBinDir() + "fixtures/whole/");
    ASSERT_TRUE(BindEngine());
    LoadEngineSettings();
    EXPECT_EQ(WhiteListFileName(), "/data/White.txt");
    EXPECT_TRUE(EngineHasConnection());  // the low byte of 0xFFFFFF01

    // 300 characters go in, and the engine sees the first 255.
    const std::string longSubject(300, 's');
    EXPECT_FALSE(EngineCheckBlock("Sender@x.example", "x.example", longSubject));
    TRecordedCall& call = Recorded();
    EXPECT_EQ(call.Export, "CheckBlock");
    EXPECT_EQ(call.Sender, "Sender@x.example");
    EXPECT_EQ(call.From, "");
    EXPECT_EQ(call.Domain, "x.example");
    EXPECT_EQ(call.Subject, std::string(255, 's'));
    EXPECT_EQ(call.Recipient, "");

    EngineBlock(true, "s@d.example", "d.example", "subj", 7);
    EXPECT_EQ(call.Export, "Block");
    EXPECT_EQ(call.Sender, "s@d.example");
    EXPECT_EQ(call.Domain, "d.example");
    EXPECT_EQ(call.Subject, "subj");
    EXPECT_EQ(call.Code, 7);
    EXPECT_EQ(call.Flag, 1u);
    EngineUnBlock(false, "u@d.example", "d.example", "", 65535);
    EXPECT_EQ(call.Export, "UnBlock");
    EXPECT_EQ(call.Code, 65535);  // widened with zeros
    EXPECT_EQ(call.Flag, 0u);

    EXPECT_TRUE(EngineRemoveBlock(-5));
    EXPECT_EQ(call.Code, -5);

    // Two items, the second with empty text; the list was released once, so Erased is 1.
    std::vector<TRuleItem> items = BlockListItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].ID, 7);
    EXPECT_EQ(items[0].Text, "Sender (A@B.C)");
    EXPECT_EQ(items[1].ID, 9);
    EXPECT_EQ(items[1].Text, "");
    EXPECT_EQ(call.Erased, 1);
    EXPECT_TRUE(UnblockListItems().empty());  // a null list is not given back
    EXPECT_EQ(call.Erased, 1);
}

TEST_F(EngineBindingTest, OnlyAnAnswerAboveZeroIsJunk) {
    InstallFrom(testsupport::BuildBinDir() + "fixtures/whole/");
    ASSERT_TRUE(BindEngine());
    struct TCase {
        const char* Answer;
        bool Junk;
    } cases[] = {{"-1", false}, {"0", false}, {"1", true}, {"2", true}, {"-32768", false}};
    for (const TCase& c : cases) {
        // The test sets the fixture engine's answer through this environment variable for each
        // case.
        TScopedEnv answer("VARNOK_FIXTURE_ANSWER", c.Answer);
        EXPECT_EQ(EngineCheckBlock("a@b.c", "b.c", "s"), c.Junk) << c.Answer;
    }
}

TEST_F(EngineBindingTest, WithoutAnEngineEveryWrapperDoesNothing) {
    struct TCase {
        const char* Label;
        std::string Folder;
    } cases[] = {
        {"export missing", testsupport::BuildBinDir() + "fixtures/without_save/"},
        {"no library", FProgram.Path() + "/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        InstallFrom(c.Folder);
        // A missing export and a missing library both leave nothing bound: EngineLoaded is false
        // and the module and function pointers are null.
        EXPECT_FALSE(BindEngine());
        EXPECT_FALSE(EngineBinding.EngineLoaded);
        EXPECT_EQ(EngineBinding.Module, nullptr);
        EXPECT_EQ(EngineBinding.CheckBlock, nullptr);
        LoadEngineSettings();
        EXPECT_EQ(WhiteListFileName(), "");
        EXPECT_FALSE(EngineHasConnection());
        EXPECT_FALSE(EngineCheckBlock("a@b.c", "b.c", "s"));
        EngineBlock(false, "a@b.c", "b.c", "s", 1);
        EXPECT_FALSE(EngineRemoveBlock(1));
        EXPECT_TRUE(BlockListItems().empty());
        EXPECT_FALSE(EngineLessons());
        EXPECT_FALSE(EngineForgetLessons());
        std::vector<std::string> lines{"kept"};
        // Without an engine there is no white-list file name. Loading throws and leaves the lines
        // untouched, while saving returns without error.
        EXPECT_THROW(LoadWhiteListFile(lines), std::runtime_error);
        EXPECT_EQ(lines, std::vector<std::string>{"kept"});
        SaveWhiteListFile({"x"});
        // Each case unbinds, so the next starts from nothing.
        UnbindEngine();
    }
}

TEST_F(EngineBindingTest, TheLessonsAreReadAndForgottenThroughTheRealEngine) {
    InstallFrom(testsupport::BuildBinDir());
    ASSERT_TRUE(BindEngine());
    // One junk message and two good ones, which the counts below must reflect.
    ASSERT_TRUE(EngineLearnMessage("From: a@b.example\r\nSubject: x\r\n\r\ncheap pills\r\n", true));
    ASSERT_TRUE(EngineLearnMessage("From: c@d.example\r\nSubject: y\r\n\r\nmeeting agenda\r\n", false));
    ASSERT_TRUE(EngineLearnMessage("From: e@d.example\r\nSubject: z\r\n\r\nbudget report\r\n", false));
    std::optional<TLessons> lessons = EngineLessons();
    ASSERT_TRUE(lessons);
    EXPECT_EQ(lessons->Junk, 1);
    EXPECT_EQ(lessons->Good, 2);
    EXPECT_GT(lessons->Tokens, 0);
    EXPECT_GT(lessons->StoreSize, 0);
    EXPECT_GT(lessons->JunkToTrust, 1);
    EXPECT_GT(lessons->GoodToTrust, 2);
    // A block rule is added so the test can show that forgetting the lessons keeps it.
    EngineBlock(false, "a@b.example", "b.example", "", 1);

    ASSERT_TRUE(EngineForgetLessons());
    lessons = EngineLessons();
    ASSERT_TRUE(lessons);
    EXPECT_EQ(lessons->Junk, 0);
    EXPECT_EQ(lessons->Good, 0);
    EXPECT_EQ(lessons->Tokens, 0);
    EXPECT_EQ(BlockListItems().size(), 1u) << "the rules stay";
}

TEST_F(EngineBindingTest, AnEngineWithoutTheClassifierIsStillBoundButHasNoLessons) {
    InstallFrom(testsupport::BuildBinDir() + "fixtures/whole/");
    ASSERT_TRUE(BindEngine());
    // The fixture engine has no lesson exports, yet binding still succeeds, with GetLessons left
    // null.
    EXPECT_EQ(EngineBinding.GetLessons, nullptr);
    EXPECT_FALSE(EngineLessons());
    EXPECT_FALSE(EngineForgetLessons());
    EXPECT_FALSE(EngineLearnMessage("x", true));
}

TEST_F(EngineBindingTest, UnbindTwiceIsHarmlessAndClearsTheSettingsCopy) {
    InstallFrom(testsupport::BuildBinDir());
    ASSERT_TRUE(BindEngine());
    LoadEngineSettings();
    UnbindEngine();
    // A second unbind must change nothing.
    UnbindEngine();
    EXPECT_FALSE(EngineBinding.EngineLoaded);
    EXPECT_EQ(WhiteListFileName(), "");
    EXPECT_FALSE(EngineRemoveBlock(1));
    // Binding again after unbinding works, and the wrappers serve once more.
    ASSERT_TRUE(BindEngine());
    EXPECT_TRUE(EngineRemoveBlock(1));
}

TEST_F(EngineBindingTest, WhitelistLinesEndAtCrLfCrOrLf) {
    InstallFrom(testsupport::BuildBinDir());
    ASSERT_TRUE(BindEngine());
    LoadEngineSettings();
    // Mixed line ends: CR LF, a lone CR, a lone LF, an empty line and a last line with no end.
    testsupport::WriteFile(WhiteListFileName(), "a@b.c\r\nmac\runix\n\nlast");
    std::vector<std::string> lines;
    LoadWhiteListFile(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"a@b.c", "mac", "unix", "", "last"}));
    testsupport::WriteFile(WhiteListFileName(), "");
    LoadWhiteListFile(lines);
    // An empty file gives no lines at all, not one empty line.
    EXPECT_TRUE(lines.empty());
}

TEST_F(EngineBindingTest, UnbindingCutsTheCallsThatWaitOnTheServiceAndWaitsForThemToLeave) {
    // A rule for the global list service, reported from a window's background thread, and a check of a fetch
    // thread wait inside the engine for a service that takes the requests and never answers.
    enginetest::TListServiceServer service(
        [](const enginetest::TRecordedRequest&) { return enginetest::TAnswer{.Silent = true}; });
    TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ListServiceBaseUrl", service.BaseUrl());
    TScopedEnv online(platform::kConnectionStateVariable, "online");
    InstallFrom(testsupport::BuildBinDir());
    ASSERT_TRUE(BindEngine());
    std::atomic<int> returned{0};
    std::thread reporter([&returned] {
        EngineBlock(true, "spam@junk.example", "junk.example", "Offer", 1);
        ++returned;
    });
    std::thread checker([&returned] {
        EXPECT_FALSE(EngineCheckBlock("who@where.example", "where.example", "Hello"));
        ++returned;
    });
    // Polls up to 3000 times 10 ms until the service holds both requests, so both threads are
    // inside the engine before the unbind.
    for (int i = 0; i < 3000 && service.Requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service.Requests().size(), 2u);
    // The stop does not wait out the service's time-out (30 s); the bound here is generous.
    std::future<void> unbound = std::async(std::launch::async, [] { UnbindEngine(); });
    EXPECT_EQ(unbound.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the unload waited";
    unbound.get();
    // Both calls had returned by the time the unbind finished, so it waited for them to leave the
    // engine.
    EXPECT_EQ(returned, 2) << "the engine went while a call was inside it";
    EXPECT_FALSE(EngineBinding.EngineLoaded);
    reporter.join();
    checker.join();
}

}  // namespace
