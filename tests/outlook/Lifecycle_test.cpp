// The mail client loads the add-in from its registration, connects it, and the add-in follows the windows
// that come and go, until the mail client disconnects it and unloads the library.

#include "AddinFixture.h"
#include "platform/Files.h"
#include "platform/Settings.h"

namespace outlooktest {
namespace {

using outlook::host::THostExplorer;
using outlook::host::THostInspector;

// Fixture for the add-in's life from load to unload; the helpers open host windows and read the
// two registry files whole, so a test can compare them before and after a step.
class LifecycleTest : public TAddinTest {
protected:
    // The returned explorer belongs to the application's explorer list, so a test that closes it
    // first takes a TRef to keep the object readable after the list lets it go.
    THostExplorer& OpenExplorer() { return App().ExplorerList().Open(Inbox()); }
    // An inspector on a new draft.
    THostInspector& OpenInspector() {
        outlook::host::THostFolders& folders = App().Store().Subfolders();
        // The Drafts folder is looked up before being created, so a second call in the same test
        // reuses the folder the first call made.
        outlook::host::THostFolder* drafts = folders.Find("Drafts");
        if (drafts == nullptr) drafts = folders.Create("Drafts");
        // The draft is delivered to Drafts rather than to the Inbox, whose item sink would hand it
        // to the add-in's judging.
        TRef<outlook::host::THostItem> item = App().Deliver(*drafts, Mail("a@b.test", "draft"));
        return App().InspectorList().Open(*item);
    }
    std::string SystemRegistry() const {
        // A missing machine registry file reads as empty text, so a snapshot can be taken and
        // compared even before anything was written there.
        return platform::ReadWholeFile(platform::RegistryFilePath(platform::TRootKey::LocalMachine)).value_or("");
    }
    std::string UserRegistry() const { return testsupport::ReadFile(FUser.UserRegFile()); }
};

TEST_F(LifecycleTest, TheMailClientLoadsTheAddinThroughTheAddinsKeyTheProgIdAndTheClassLibrary) {
    StartMailClient();
    // The add-in's registration names its ProgId and friendly name, and the client resolved the
    // class to the library under test.
    const outlook::host::TMailClient::TAddin& addin = Client().Addins()[0];
    EXPECT_EQ(addin.Registration.ProgId, "TessaryOutlook.Tessary");
    EXPECT_EQ(addin.Registration.FriendlyName, "Varnok for Outlook");
    EXPECT_EQ(addin.LibraryPath, TAddinLibrary::RealPath());
    // One sink each on the application, the Inbox's items and the two window collections.
    EXPECT_EQ(App().Connections(), 1);
    EXPECT_EQ(Inbox().Contents().Connections(), 1);
    EXPECT_EQ(App().ExplorerList().Connections(), 1);
    EXPECT_EQ(App().InspectorList().Connections(), 1);
    // Connecting also found or made the junk folder.
    EXPECT_NE(JunkFolder(), nullptr);

    // After Shutdown the library's answer to whether it may unload is kept in CanUnload, and
    // Library is null once the client let it go, while every sink the add-in held has been
    // released.
    Client().Shutdown();
    EXPECT_EQ(Client().Addins()[0].CanUnload, com::S_OK);
    EXPECT_EQ(Client().Addins()[0].Library, nullptr);
    EXPECT_EQ(App().Connections(), 0);
    EXPECT_EQ(Inbox().Contents().Connections(), 0);
}

TEST_F(LifecycleTest, TheHostProgramRegistersAndUnregistersALibraryAsRegsvr32Does) {
    // The add-in is unregistered first, so the registration checked below comes only from
    // RegisterServerLibrary, where false registers and true unregisters.
    ASSERT_EQ(FLibrary->DllUnregisterServer(), com::S_OK);
    EXPECT_EQ(outlook::host::RegisterServerLibrary(TAddinLibrary::FileName(), false), com::S_OK);
    {
        // The client lives only inside this block, so it has shut down before the library is
        // unregistered.
        outlook::host::TMailClient client;
        client.Start();
        ASSERT_EQ(client.Addins().size(), 1u);
        EXPECT_TRUE(client.Addins()[0].Connected());
    }
    EXPECT_EQ(outlook::host::RegisterServerLibrary(TAddinLibrary::FileName(), true), com::S_OK);
    EXPECT_TRUE(outlook::host::RegisteredAddins().empty());
    // A path with no library behind it answers CLASS_E_CLASSNOTAVAILABLE instead of success.
    EXPECT_EQ(outlook::host::RegisterServerLibrary(FUser.Root() + "/missing.so", false),
              com::CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(LifecycleTest, OnlyAnAddinSetToLoadAtStartupIsConnected) {
    // Pairs of LoadBehavior value and expected connection; 3 and 0xFF both have the two lowest
    // bits set, while 2 and 1 each have only one of them and 0 has neither.
    const std::pair<uint32_t, bool> cases[] = {{3, true}, {2, false}, {1, false}, {0, false}, {0xFF, true}};
    for (const auto& [loadBehavior, connected] : cases) {
        platform::TRegistry key(platform::TRootKey::LocalMachine);
        ASSERT_TRUE(key.OpenKey(std::string(om::kAddinsKey) + "\\TessaryOutlook.Tessary", false));
        ASSERT_TRUE(key.WriteDword("LoadBehavior", loadBehavior));
        // A fresh client for each case, so Start reads the value just written.
        outlook::host::TMailClient client;
        client.Start();
        // Streaming the value into the failure message names the case that failed.
        EXPECT_EQ(client.Addins().size(), connected ? 1u : 0u) << loadBehavior;
        EXPECT_EQ(client.Application().Connections(), connected ? 1 : 0) << loadBehavior;
    }
}

TEST_F(LifecycleTest, AnAddinWhoseClassLibraryIsGoneIsNotConnectedAndTheMailClientRuns) {
    platform::TRegistry key(platform::TRootKey::ClassesRoot);
    ASSERT_TRUE(key.OpenKey("CLSID\\{2E396C92-4C53-4F53-9840-D7940D1A5A01}\\InprocServer32", false));
    // The class's in-process server is pointed at a library path in the user's root that this test
    // never creates.
    ASSERT_TRUE(key.WriteString("", FUser.Root() + "/libTessaryOutlook.so"));
    Client().Start();
    ASSERT_EQ(Client().Addins().size(), 1u);
    // The failed connection is kept on the add-in's entry as its error code, and the mail client
    // still starts with no sink on the application.
    EXPECT_FALSE(Client().Addins()[0].Connected());
    EXPECT_EQ(Client().Addins()[0].Connection, com::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(App().Connections(), 0);
}

TEST_F(LifecycleTest, WindowsOpenAtConnectionAndOpenedLaterAreFollowedUntilTheyClose) {
    // Windows opened before the client starts are found when the add-in connects; those opened
    // afterwards are picked up as they appear.
    THostExplorer& first = OpenExplorer();
    THostExplorer& second = OpenExplorer();
    THostInspector& inspector = OpenInspector();
    StartMailClient();
    EXPECT_EQ(first.Connections(), 1);
    EXPECT_EQ(second.Connections(), 1);
    EXPECT_EQ(inspector.Connections(), 1);

    THostExplorer& later = OpenExplorer();
    THostInspector& laterInspector = OpenInspector();
    EXPECT_EQ(later.Connections(), 1);
    EXPECT_EQ(laterInspector.Connections(), 1);

    // Closing a window deletes its record, whose sink lets go of the window.
    TRef<THostExplorer> closed(&first);
    TRef<THostInspector> closedInspector(&inspector);
    App().ExplorerList().Close(first);
    App().InspectorList().Close(inspector);
    EXPECT_EQ(closed->Connections(), 0);
    EXPECT_EQ(closedInspector->Connections(), 0);
    EXPECT_EQ(second.Connections(), 1);
    EXPECT_EQ(later.Connections(), 1);
    EXPECT_EQ(laterInspector.Connections(), 1);

    // After disconnection the records stay until the add-in object goes.
    Client().Shutdown();
    EXPECT_EQ(App().ExplorerList().Connections(), 0);
    EXPECT_EQ(second.Connections(), 0);
    EXPECT_EQ(laterInspector.Connections(), 0);
    // Even with window records left, the library may unload after shutdown.
    EXPECT_EQ(Client().Addins()[0].CanUnload, com::S_OK);
}

TEST_F(LifecycleTest, TheWindowRecordsStayAfterOnDisconnectionUntilTheObjectGoes) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    // Holding the add-in object keeps it alive past OnDisconnection, which is called directly here
    // instead of through Shutdown.
    TRef<om::IDTExtensibility2> addin = Client().Addins()[0].Object;
    ASSERT_EQ(addin->OnDisconnection(om::ext_dm_HostShutdown, nullptr), com::S_OK);
    EXPECT_EQ(App().Connections(), 0);
    EXPECT_EQ(App().ExplorerList().Connections(), 0);
    // The application and collection sinks are gone, but the explorer's record and its sink remain
    // while the object lives.
    EXPECT_EQ(explorer.Connections(), 1);
    // The record still follows its window: a Close deletes it.
    TRef<THostExplorer> closed(&explorer);
    App().ExplorerList().Close(explorer);
    EXPECT_EQ(closed->Connections(), 0);
}

TEST_F(LifecycleTest, ConnectingWhenTheVarnokFolderExistsNeitherFailsNorMakesASecondOne) {
    // The existing folder is spelled in capitals, so the add-in must take it as its junk folder;
    // two top-level folders afterwards show that no second one was made.
    outlook::host::THostFolder* existing = App().Store().Subfolders().Create("VARNOK");
    ASSERT_NE(existing, nullptr);
    App().Deliver(*existing, Mail("old@junk.test", "kept"));
    StartMailClient();
    ASSERT_EQ(App().Store().Subfolders().List().size(), 2u);  // the Inbox and that folder
    EXPECT_EQ(JunkFolder(), existing);
    // The mail already in the folder is left there.
    EXPECT_EQ(existing->Contents().List().size(), 1u);
    EXPECT_EQ(Inbox().Subfolders().List().size(), 0u);
}

TEST_F(LifecycleTest, StartupCompleteAddInsUpdateAndBeginShutdownChangeNothing) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    // Both registry files are snapshotted after connecting, so the byte-for-byte comparisons below
    // show the three callbacks wrote nothing.
    const std::string system = SystemRegistry(), user = UserRegistry();
    TRef<om::IDTExtensibility2> addin = Client().Addins()[0].Object;
    EXPECT_EQ(addin->OnStartupComplete(nullptr), com::S_OK);
    EXPECT_EQ(addin->OnAddInsUpdate(nullptr), com::S_OK);
    EXPECT_EQ(addin->OnBeginShutdown(nullptr), com::S_OK);
    EXPECT_EQ(SystemRegistry(), system);
    EXPECT_EQ(UserRegistry(), user);
    EXPECT_EQ(App().Connections(), 1);
    EXPECT_EQ(explorer.Connections(), 1);
    EXPECT_EQ(Inbox().Contents().Connections(), 1);
    EXPECT_EQ(App().Store().Subfolders().List().size(), 2u);
    // Still filtering.
    RecordBlockRule("spam@junk.test", "", "", 1);
    App().Deliver(Inbox(), Mail("spam@junk.test", "Hello"));
    EXPECT_EQ(JunkFolder()->Contents().List().size(), 1u);
}

TEST_F(LifecycleTest, AfterDisconnectionOutlookActiveHoldsTheFilterFlagWrittenAfterTheWholeRecord) {
    // Both values are tried, so the test shows shutdown writes back the flag as it was read rather
    // than a fixed value.
    for (const char* active : {"1", "0"}) {
        SCOPED_TRACE(active);
        WriteSetting(platform::kSectionOutlook, "Active", active);
        // Values the engine reads with their defaults and writes back whole.
        platform::TRegistry user;
        // These sections are deleted so the engine's write-back at shutdown has to fill them with
        // its defaults, 1 for one and 0 for the other.
        user.DeleteKey(platform::SettingsSectionPath(platform::kSectionOutlookExpress));
        user.DeleteKey(platform::SettingsSectionPath(platform::kSectionPop3));

        outlook::host::TMailClient client;
        client.Start();
        // at(0) fails with an exception instead of reading past an empty list.
        ASSERT_TRUE(client.Addins().at(0).Connected());
        client.Shutdown();
        EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), active);
        EXPECT_EQ(ReadSetting(platform::kSectionOutlookExpress, "Active"), "1");
        EXPECT_EQ(ReadSetting(platform::kSectionPop3, "Active"), "0");
    }
}

TEST_F(LifecycleTest, WithoutTheEngineTheAddinConnectsFiltersNothingAndLeavesTheSettingsAlone) {
    // The rule is recorded before the engine is removed, so mail that would match it shows that
    // nothing filters.
    RecordBlockRule("spam@junk.test", "", "", 1);
    RemoveEngine();
    THostExplorer& explorer = OpenExplorer();
    // Taken before the client starts, so any write made during the add-in's whole life would show
    // up as a difference.
    const std::string settings = UserRegistry();
    StartMailClient();
    EXPECT_EQ(explorer.Connections(), 1);
    EXPECT_EQ(Inbox().Contents().Connections(), 1);
    ASSERT_NE(JunkFolder(), nullptr);

    App().Deliver(Inbox(), Mail("spam@junk.test", "Hello"));
    EXPECT_EQ(Inbox().Contents().List().size(), 1u);
    // No MAPI session was opened, since nothing was judged.
    EXPECT_EQ(MapiCalls().Initialize, 0);

    // The Active flag was never read, so it is not written: the user's filtering stays on for the next start.
    Client().Shutdown();
    EXPECT_EQ(UserRegistry(), settings);
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "1");
}

}  // namespace
}  // namespace outlooktest
