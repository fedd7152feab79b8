// The engine library seen from outside: loaded by file name, its exports bound by name, as the mail proxy
// and the mail-client add-in load it.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "EngineFixture.h"
#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"
#include "platform/Network.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "testsupport/TestSupport.h"

namespace {

using platform::FromShortString;
using platform::TSettingsSection;

class EngineLibraryTest : public enginetest::TEngineTest {
protected:
    // Returns the raw library without binding or storing it. Tests can then hold several loads at
    // once or check a failed load for null, which LoadEngine would also count as a failure.
    std::unique_ptr<platform::TLibrary> Load() { return LoadLibrary(); }
};

TEST_F(EngineLibraryTest, LoadsAndBindsEveryExportByName) {
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    EXPECT_TRUE(engine.BindAll(*library));
    // Only the exports are visible.
    EXPECT_EQ(library->Symbol("_ZN6engine6EngineEv"), nullptr);
}

TEST_F(EngineLibraryTest, CheckActiveAnswersFromTheSettingsOfLoadTime) {
    TSettingsSection::ForWriting(platform::kSectionOutlook).WriteText("Active", "0");
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*library));
    struct TCase {
        int32_t Kind;
        bool Expected;
    } cases[] = {{ckPop3, true}, {ckOutlook, false}, {ckOutlookExpress, true}, {3, false}, {-1, false}};
    for (const TCase& c : cases) EXPECT_EQ(BoolArg(engine.CheckActive(c.Kind)), c.Expected) << c.Kind;

    // A saved change counts only from the next load.
    TEngineSettings settings;
    // Copying the loaded record keeps every other field as it was loaded. Only the two values set
    // next differ when the record is saved.
    std::memcpy(&settings, engine.LoadRegistryValues(), sizeof settings);
    settings.OutlookActive = 1;
    settings.Pop3Active = 0;
    engine.SaveRegistryValues(&settings);
    EXPECT_TRUE(TSettingsSection::ForReading(platform::kSectionOutlook).ReadBool("Active", false));
    EXPECT_FALSE(BoolArg(engine.CheckActive(ckOutlook)));
    EXPECT_TRUE(BoolArg(engine.CheckActive(ckPop3)));
    // This releases the only load, so the load at 453 starts a fresh engine that reads the saved
    // values and swaps the two answers.
    library.reset();

    library = Load();
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(engine.BindAll(*library));
    EXPECT_TRUE(BoolArg(engine.CheckActive(ckOutlook)));
    EXPECT_FALSE(BoolArg(engine.CheckActive(ckPop3)));
}

TEST_F(EngineLibraryTest, BooleanArgumentsAreReadByTheirLowByte) {
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*library));
    // Only the first argument's low byte decides the answer. 0xFFFFFF00 and 0x100 end in byte 0
    // and give false although higher bits are set; 0xABCDEF01 and 0x80 end in nonzero bytes and
    // give true.
    EXPECT_FALSE(BoolArg(engine.RemoveBlock(0xFFFFFF00u, 1)));
    EXPECT_FALSE(BoolArg(engine.RemoveUnBlock(0x00000100u, 1)));
    EXPECT_TRUE(BoolArg(engine.RemoveBlock(0xABCDEF01u, 1)));
    EXPECT_TRUE(BoolArg(engine.RemoveUnBlock(0x80u, 1)));
}

TEST_F(EngineLibraryTest, LoadRegistryValuesGivesEachThreadItsOwnRecord) {
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*library));
    TEngineSettings* mine = engine.LoadRegistryValues();
    TEngineSettings* theirs = nullptr;
    // Calling from another thread gives a different pointer, so one thread's load does not
    // overwrite the record another thread is reading.
    std::thread([&] { theirs = engine.LoadRegistryValues(); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(FromShortString(mine->DataDirectory), DataDirectory());
    EXPECT_EQ(FromShortString(mine->WhiteList), "WhiteList.txt");
    EXPECT_EQ(mine->AutoSendError, 0);
    EXPECT_EQ(mine->Pop3Active, 1);
}

TEST_F(EngineLibraryTest, SettingsRecordDefaultsCutsAndStoredForms) {
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*library));
    const std::string dataDirectory = DataDirectory();

    // No key at all: every default.
    testsupport::TTestUser empty;
    // A second test user has no settings key at all, so the defaults show. Pop3Active defaults to
    // 0 here, unlike the 1 written by the first start.
    const TEngineSettings* settings = engine.LoadRegistryValues();
    EXPECT_EQ(FromShortString(settings->DataDirectory), "");
    EXPECT_EQ(FromShortString(settings->WhiteList), "WhiteList.txt");
    EXPECT_EQ(settings->AutoSendError, 0);
    EXPECT_EQ(settings->OutlookActive, 1);
    EXPECT_EQ(settings->OutlookExpressActive, 1);
    EXPECT_EQ(settings->Pop3Active, 0);

    TSettingsSection main = TSettingsSection::ForWriting(platform::kSectionMain);
    main.WriteText("DataDirectory", std::string(300, 'd'));
    main.WriteText("AutoSendError", "2");
    TSettingsSection::ForWriting(platform::kSectionPop3).WriteText("Active", "x");
    TSettingsSection::ForWriting(platform::kSectionOutlook).WriteText("Active", "x");
    settings = engine.LoadRegistryValues();
    // The 300-character directory is cut to 255 characters. AutoSendError 2 reads as 1. The
    // unreadable "x" leaves each Active value at its default: 0 for Pop3 and 1 for Outlook.
    EXPECT_EQ(FromShortString(settings->DataDirectory), std::string(255, 'd'));
    EXPECT_EQ(settings->AutoSendError, 1);
    EXPECT_EQ(settings->Pop3Active, 0);
    EXPECT_EQ(settings->OutlookActive, 1);

    // SaveRegistryValues writes all six values, whatever changed.
    TEngineSettings record{};
    platform::ToShortString("/data/", record.DataDirectory);
    platform::ToShortString("White.txt", record.WhiteList);
    record.AutoSendError = 7;
    record.OutlookActive = 0;
    record.OutlookExpressActive = 0;
    record.Pop3Active = 1;
    engine.SaveRegistryValues(&record);
    // The file checked is the empty user's own, the user active at the time of the save. It shows
    // AutoSendError 7 stored as "1", and each Active value under its own section header.
    std::string text = testsupport::ReadFile(empty.UserRegFile());
    for (const char* expected :
         {"\"WhiteList\"=\"White.txt\"", "\"DataDirectory\"=\"/data/\"", "\"AutoSendError\"=\"1\"",
          "Outlook]\r\n\"Active\"=\"0\"", "Outlook Express]\r\n\"Active\"=\"0\"", "Pop3]\r\n\"Active\"=\"1\""})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The null record is passed only after the checks above, so the test asks only that this call
    // returns.
    engine.SaveRegistryValues(nullptr);
}

TEST_F(EngineLibraryTest, TheLoadFailsCleanlyWithoutAUsableDatabase) {
    const std::string dataDirectory = DataDirectory();
    struct TCase {
        const char* Label;
        std::function<void()> Damage;
    } cases[] = {
        {"data directory missing",
         [&] {
             TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FUser.Root() + "/gone/");
         }},
        {"data directory empty",
         [&] { TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", ""); }},
        {"data directory a file",
         [&] {
             testsupport::WriteFile(FUser.Root() + "/file", "x");
             TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FUser.Root() + "/file/");
         }},
        {"database corrupt",
         [&] {
             std::remove((dataDirectory + "varnok.db-wal").c_str());
             std::remove((dataDirectory + "varnok.db-shm").c_str());
             testsupport::WriteFile(dataDirectory + "varnok.db", std::string(16384, '\x5a'));
         }},
    };
    // Each damage is applied in turn on top of the previous ones and is not undone. Every step
    // must still leave the load returning null.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        c.Damage();
        EXPECT_EQ(Load(), nullptr);
    }
    // Once the settings point to a good directory again the engine loads.
    TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FProgram.Path() + "/");
    EXPECT_NE(Load(), nullptr);
}

TEST_F(EngineLibraryTest, HasConnectionFollowsTheNetworkState) {
    auto library = Load();
    ASSERT_NE(library, nullptr);
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*library));
    {
        // The network state is read from the environment variable at each call. Within each scope
        // HasConnection follows the value that scope sets.
        testsupport::TScopedEnv online(platform::kConnectionStateVariable, "online");
        EXPECT_TRUE(BoolArg(engine.HasConnection()));
    }
    {
        testsupport::TScopedEnv offline(platform::kConnectionStateVariable, "offline");
        EXPECT_FALSE(BoolArg(engine.HasConnection()));
    }
}

TEST_F(EngineLibraryTest, TwoLoadsInOneProcessShareOneEngineUntilTheLastUnload) {
    auto first = Load();
    auto second = Load();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The first load is released before binding to the second. The exports still answer because
    // the engine lives on while any load remains.
    first.reset();
    enginetest::TEngineProcs engine;
    ASSERT_TRUE(engine.BindAll(*second));
    EXPECT_TRUE(BoolArg(engine.CheckActive(ckPop3)));
    EXPECT_TRUE(BoolArg(engine.RemoveBlock(1, 1)));
}

}  // namespace
