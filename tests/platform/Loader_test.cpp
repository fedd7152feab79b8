/*
 * Checks that loading a shared library runs its startup hook, that exports can be bound by name,
 * and that unloading runs the shutdown hook. The test library appends each hook's name to the log
 * file named by an environment variable, so the log shows which hooks ran and in what order.
 */
#include "platform/Loader.h"

#include <gtest/gtest.h>

#include "testsupport/TestSupport.h"

namespace {

using platform::TLibrary;
using testsupport::TScopedEnv;

class LoaderTest : public ::testing::Test {
protected:
    std::string Library() const { return testsupport::BuildBinDir() + "libvarnok_test_startup.so"; }
    std::string Log() const { return testsupport::ReadFile(FDir.File("log")); }
    testsupport::TTempDir FDir;
    TScopedEnv FLog{"VARNOK_TEST_STARTUP_LOG", FDir.File("log").c_str()};
};

TEST_F(LoaderTest, RunsStartupAfterLoadAndShutdownBeforeClose) {
    {
        auto library = TLibrary::Load(Library());
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(Log(), "startup\n");
        using TAnswer = int32_t (*)();
        TAnswer answer = nullptr;
        ASSERT_TRUE(library->Bind("Answer", answer));
        EXPECT_EQ(answer(), 42);
        TAnswer missing = nullptr;
        // An unknown export makes Bind return false and leaves the pointer null.
        EXPECT_FALSE(library->Bind("NoSuchExport", missing));
        EXPECT_EQ(missing, nullptr);
    }
    EXPECT_EQ(Log(), "startup\nshutdown\n");
}

TEST_F(LoaderTest, AFailedStartupFailsTheLoadWithoutAShutdown) {
    // This variable makes the library's startup report failure, and the log then shows that no
    // shutdown followed.
    TScopedEnv fail("VARNOK_TEST_STARTUP", "fail");
    EXPECT_EQ(TLibrary::Load(Library()), nullptr);
    EXPECT_EQ(Log(), "startup\n");
}

TEST_F(LoaderTest, MissingFilesFailTheLoad) {
    EXPECT_EQ(TLibrary::Load(FDir.File("libnothing.so")), nullptr);
    EXPECT_EQ(TLibrary::Load(""), nullptr);
    testsupport::WriteFile(FDir.File("libgarbage.so"), "not a library");
    EXPECT_EQ(TLibrary::Load(FDir.File("libgarbage.so")), nullptr);
}

}  // namespace
