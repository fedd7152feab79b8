// The simulated mail client's objects, as add-ins and the host program use them.

#include "outlook/host/HostModel.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "outlook/OutlookEvents.h"
#include "outlook/host/MailClient.h"
#include "outlook/model/Extensibility.h"
#include "platform/Registry.h"
#include "testsupport/TestSupport.h"

namespace {

using com::TComPtr;
using outlook::host::THostApplication;
using outlook::host::THostFolder;
using outlook::host::THostItem;
using outlook::host::TRef;

class HostModelTest : public ::testing::Test {
protected:
    // Each test gets a fresh application object, released with the fixture.
    TRef<THostApplication> FApp = com::MakeComObject<THostApplication>();
};

TEST_F(HostModelTest, FoldersAreFoundByNameAndANameIsTakenOnce) {
    TComPtr<om::NameSpace> nameSpace;
    // The namespace name is matched without regard to case, and any other name is refused.
    ASSERT_EQ(FApp->GetNamespace("mapi", nameSpace.Put()), com::S_OK);
    EXPECT_EQ(FApp->GetNamespace("Other", nameSpace.Put()), com::E_INVALIDARG);
    ASSERT_EQ(FApp->GetNamespace("MAPI", nameSpace.Put()), com::S_OK);
    TComPtr<om::MAPIFolder> inbox, store, made, found;
    ASSERT_EQ(nameSpace->GetDefaultFolder(om::olFolderInbox, inbox.Put()), com::S_OK);
    EXPECT_EQ(inbox.Get(), static_cast<om::MAPIFolder*>(&FApp->Inbox()));
    // Only the inbox is offered as a default folder; other kinds are not found.
    EXPECT_EQ(nameSpace->GetDefaultFolder(3, made.Put()), mapi::MAPI_E_NOT_FOUND);
    ASSERT_EQ(inbox->GetParent(store.Put()), com::S_OK);
    // The store is the top: asking for its parent fails.
    EXPECT_EQ(store->GetParent(made.Put()), mapi::MAPI_E_NOT_FOUND);

    TComPtr<om::Folders> folders;
    ASSERT_EQ(store->GetFolders(folders.Put()), com::S_OK);
    ASSERT_EQ(folders->Add("Varnok", om::olFolderInbox, made.Put()), com::S_OK);
    // Folder names are unique without regard to case, so "VARNOK" collides with "Varnok".
    EXPECT_EQ(folders->Add("VARNOK", om::olFolderInbox, found.Put()), mapi::MAPI_E_COLLISION);
    // A folder kind other than the accepted ones is refused.
    EXPECT_EQ(folders->Add("Calendar", 9, found.Put()), com::E_INVALIDARG);
    ASSERT_EQ(folders->Item("varnok", found.Put()), com::S_OK);
    EXPECT_EQ(found.Get(), made.Get());
    EXPECT_EQ(folders->Item("Nowhere", found.Put()), mapi::MAPI_E_NOT_FOUND);
    EXPECT_EQ(found.Get(), nullptr);
}

TEST_F(HostModelTest, MovingAnItemTellsBothFoldersAndAFolderDeletedTakesNoMore) {
    // Held as an add-in would hold it, beyond its deletion.
    TRef<THostFolder> junk(FApp->Store().Subfolders().Create("Varnok"));
    outlook::TOutlookItems inboxSink, junkSink;
    inboxSink.ConnectTo(static_cast<om::Items*>(&FApp->Inbox().Contents()));
    junkSink.ConnectTo(static_cast<om::Items*>(&junk->Contents()));
    std::vector<std::string> events;
    inboxSink.OnItemAdd = [&](auto&, com::IDispatch*) { events.push_back("Inbox add"); };
    inboxSink.OnItemRemove = [&](auto&) { events.push_back("Inbox remove"); };
    junkSink.OnItemAdd = [&](auto&, com::IDispatch*) { events.push_back("Varnok add"); };
    junkSink.OnItemRemove = [&](auto&) { events.push_back("Varnok remove"); };

    // Delivered with a default message.
    TRef<THostItem> first = FApp->Deliver(FApp->Inbox(), {});
    TRef<THostItem> second = FApp->Deliver(FApp->Inbox(), {});
    TComPtr<com::IDispatch> moved;
    // Move gives back the same object, now in the other folder.
    ASSERT_EQ(first->Move(junk.Get(), moved.Put()), com::S_OK);
    EXPECT_EQ(moved.Get(), static_cast<com::IDispatch*>(first.Get()));
    EXPECT_EQ(first->Folder(), junk.Get());
    int32_t count = 0;
    ASSERT_EQ(FApp->Inbox().Contents().GetCount(&count), com::S_OK);
    EXPECT_EQ(count, 1);
    // Indexes start at 1. After the only item is removed, index 1 is out of range, and the removed
    // item belongs to no folder.
    ASSERT_EQ(junk->Contents().Remove(1), com::S_OK);
    EXPECT_EQ(junk->Contents().Remove(1), com::E_INVALIDARG);
    EXPECT_EQ(first->Folder(), nullptr);
    // A move is told to the source folder as a removal before it is told to the target as an
    // addition.
    EXPECT_EQ(events,
              (std::vector<std::string>{"Inbox add", "Inbox add", "Inbox remove", "Varnok add", "Varnok remove"}));

    ASSERT_TRUE(FApp->Store().Subfolders().Delete("Varnok"));
    // A deleted folder takes no items, and the item stays where it was.
    EXPECT_EQ(second->Move(junk.Get(), moved.Put()), mapi::MAPI_E_NOT_FOUND);
    EXPECT_EQ(second->Folder(), &FApp->Inbox());
}

TEST_F(HostModelTest, OnlyMailItemsGiveMailItemAndTheirMessage) {
    outlook::host::TMessage request;
    request.MessageClass = outlook::host::kMessageClassMeetingRequest;
    TRef<THostItem> meeting = FApp->Deliver(FApp->Inbox(), request);
    TRef<THostItem> mail = FApp->Deliver(FApp->Inbox(), {});
    // A meeting request does not answer MailItem, although it lives in the same folder.
    EXPECT_FALSE(com::QueryAs<om::MailItem>(static_cast<com::IDispatch*>(meeting.Get())));
    TComPtr<om::MailItem> mailItem = com::QueryAs<om::MailItem>(static_cast<com::IDispatch*>(mail.Get()));
    ASSERT_TRUE(mailItem);
    TComPtr<com::IUnknown> object;
    // A mail item's MAPI object answers the MAPI message interface.
    ASSERT_EQ(mailItem->GetMAPIOBJECT(object.Put()), com::S_OK);
    EXPECT_TRUE(com::QueryAs<mapi::IMessage>(object.Get()));
}

TEST_F(HostModelTest, TheStandardBarsControlsAreFoundByCaptionAndKeepWhatIsSetOnThem) {
    outlook::host::THostExplorer& explorer = FApp->ExplorerList().Open(FApp->Inbox());
    TComPtr<om::CommandBars> bars;
    TComPtr<om::CommandBar> standard, none;
    ASSERT_EQ(explorer.GetCommandBars(bars.Put()), com::S_OK);
    // Bars are found by name without regard to case, and only the Standard bar exists.
    ASSERT_EQ(bars->Item("standard", standard.Put()), com::S_OK);
    EXPECT_EQ(bars->Item("Formatting", none.Put()), com::E_INVALIDARG);
    TComPtr<om::CommandBarControls> controls;
    ASSERT_EQ(standard->GetControls(controls.Put()), com::S_OK);

    TComPtr<om::CommandBarControl> popup, button, found;
    ASSERT_EQ(controls->Add(om::msoControlPopup, com::VARIANT_TRUE, popup.Put()), com::S_OK);
    ASSERT_EQ(controls->Add(om::msoControlButton, com::VARIANT_FALSE, button.Put()), com::S_OK);
    // Control kinds other than button and popup are refused.
    EXPECT_EQ(controls->Add(4, com::VARIANT_TRUE, found.Put()), com::E_INVALIDARG);
    ASSERT_EQ(popup->SetCaption("Varnok"), com::S_OK);
    ASSERT_EQ(button->SetCaption("Block"), com::S_OK);
    button->SetTag("Block_7");
    button->SetBeginGroup(com::VARIANT_TRUE);
    button->SetEnabled(com::VARIANT_FALSE);
    TComPtr<om::CommandBarButton> asButton = com::QueryAs<om::CommandBarButton>(button.Get());
    ASSERT_TRUE(asButton);
    asButton->SetStyle(om::msoButtonIconAndCaption);
    // A popup does not answer as a button.
    EXPECT_FALSE(com::QueryAs<om::CommandBarButton>(popup.Get()));

    // Controls are found by caption without regard to case, which gives back the same object.
    ASSERT_EQ(controls->Item("BLOCK", found.Put()), com::S_OK);
    EXPECT_EQ(found.Get(), button.Get());
    com::BSTR caption = nullptr;
    ASSERT_EQ(found->GetCaption(&caption), com::S_OK);
    EXPECT_EQ(com::TakeString(caption), "Block");
    EXPECT_EQ(controls->Item("Unblock", found.Put()), com::E_INVALIDARG);

    outlook::host::THostControls& hostControls = explorer.Bars().Find("Standard")->Controls();
    ASSERT_EQ(hostControls.Count(), 2);
    // At counts from 0, unlike the 1-based COM Item and Remove, so index 1 is the second control
    // added, the button.
    const outlook::host::THostControl& block = hostControls.At(1);
    EXPECT_EQ(block.Tag, "Block_7");
    EXPECT_TRUE(block.BeginGroup);
    EXPECT_FALSE(block.Enabled);
    // Temporary follows Add's second argument: the button was added with VARIANT_FALSE and the
    // popup with VARIANT_TRUE.
    EXPECT_FALSE(block.Temporary);
    EXPECT_EQ(block.Style, om::msoButtonIconAndCaption);
    EXPECT_TRUE(hostControls.At(0).Temporary);

    // The popup's menu is a control collection of its own.
    TComPtr<om::CommandBarPopup> asPopup = com::QueryAs<om::CommandBarPopup>(popup.Get());
    TComPtr<om::CommandBarControls> menu;
    ASSERT_EQ(asPopup->GetControls(menu.Put()), com::S_OK);
    ASSERT_EQ(menu->Add(om::msoControlButton, com::VARIANT_TRUE, found.Put()), com::S_OK);
    // Adding to the popup's menu leaves the bar's own count at 2.
    EXPECT_EQ(hostControls.At(0).Menu()->Count(), 1);
    EXPECT_EQ(hostControls.Count(), 2);
}

TEST_F(HostModelTest, PasteFaceTakesThePictureOnTheClipboard) {
    outlook::host::THostExplorer& explorer = FApp->ExplorerList().Open(FApp->Inbox());
    outlook::host::THostControls& controls = explorer.Bars().Find("Standard")->Controls();
    TComPtr<om::CommandBarControl> control;
    ASSERT_EQ(controls.Add(om::msoControlButton, com::VARIANT_TRUE, control.Put()), com::S_OK);
    TComPtr<om::CommandBarButton> button = com::QueryAs<om::CommandBarButton>(control.Get());

    // Needs the QGuiApplication that the GUI test main makes.
    QGuiApplication::clipboard()->clear();
    // With nothing on the clipboard there is no face to take.
    EXPECT_EQ(button->PasteFace(), com::E_FAIL);
    QImage picture(32, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(picture);
    ASSERT_EQ(button->PasteFace(), com::S_OK);
    // The face keeps the picture's size and pixels.
    EXPECT_EQ(controls.At(0).Face.size(), QSize(32, 20));
    EXPECT_EQ(controls.At(0).Face.pixelColor(3, 3), QColor(Qt::red));
}

TEST_F(HostModelTest, AnExplorerGivesItsSelectionInOrderAndItsWindowWhenItHasOne) {
    outlook::host::THostExplorer& explorer = FApp->ExplorerList().Open(FApp->Inbox());
    TRef<THostItem> first = FApp->Deliver(FApp->Inbox(), {});
    TRef<THostItem> second = FApp->Deliver(FApp->Inbox(), {});
    // The selection keeps the given order rather than the folder's order.
    explorer.Select({second, first});
    TComPtr<om::Selection> selection;
    ASSERT_EQ(explorer.GetSelection(selection.Put()), com::S_OK);
    int32_t count = 0;
    ASSERT_EQ(selection->GetCount(&count), com::S_OK);
    EXPECT_EQ(count, 2);
    TComPtr<com::IDispatch> item;
    ASSERT_EQ(selection->Item(1, item.Put()), com::S_OK);
    EXPECT_EQ(item.Get(), static_cast<com::IDispatch*>(second.Get()));
    // Item is 1-based, so with 2 selected items, 3 is out of range.
    EXPECT_EQ(selection->Item(3, item.Put()), com::E_INVALIDARG);

    TComPtr<om::IOleWindow> window = com::QueryAs<om::IOleWindow>(static_cast<om::Explorer*>(&explorer));
    ASSERT_TRUE(window);
    uintptr_t handle = 1;
    // An explorer with a handle of 0 has no window, so GetWindow fails.
    EXPECT_EQ(window->GetWindow(&handle), com::E_FAIL);
    explorer.WindowHandle = 0x4200001;
    ASSERT_EQ(window->GetWindow(&handle), com::S_OK);
    // Any nonzero handle set on the explorer is given back unchanged.
    EXPECT_EQ(handle, 0x4200001u);
}

TEST_F(HostModelTest, TheOptionsDialogCollectsThePagesThatAddinsAdd) {
    outlook::TOutlookApplication sink;
    sink.ConnectTo(static_cast<om::Application*>(FApp.Get()));
    com::HRESULT wrongKind = com::S_OK;
    // Runs inside OpenOptionsDialog, when add-ins are asked for their pages.
    sink.OnOptionsPagesAdd = [&](outlook::TOutlookApplication&, om::PropertyPages* pages) {
        com::VARIANT progId = com::BorrowedVariant("Some.Page");
        pages->Add(&progId, "Some Settings");
        com::VARIANT number = com::BorrowedVariant(int32_t{5});
        // Only a string ProgId is taken; a number is refused and adds no page, so only one page is
        // listed.
        wrongKind = pages->Add(&number, "Other");
    };
    std::vector<outlook::host::THostPropertyPages::TPage> pages = FApp->OpenOptionsDialog();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].ProgId, "Some.Page");
    EXPECT_EQ(pages[0].Title, "Some Settings");
    EXPECT_EQ(wrongKind, com::DISP_E_TYPEMISMATCH);
    // Every showing asks anew.
    EXPECT_EQ(FApp->OpenOptionsDialog().size(), 1u);
}

TEST(RegisteredAddinsTest, EachAddinOnceInTheOrderOfTheRegistryWithItsValues) {
    testsupport::TTestUser user;
    // OpenKey with true makes missing keys, and each Write goes to the key opened last.
    const std::string addins(om::kAddinsKey);
    platform::TRegistry key(platform::TRootKey::LocalMachine);
    ASSERT_TRUE(key.OpenKey(addins + "\\Second.Addin", true));
    ASSERT_TRUE(key.WriteString("FriendlyName", "Second"));
    ASSERT_TRUE(key.WriteDword("LoadBehavior", 3));
    // Making the nested Settings key also makes First.Addin, which has no values of its own.
    ASSERT_TRUE(key.OpenKey(addins + "\\First.Addin\\Settings", true));
    // Registry names ignore case, so this opens the same key and adds no second entry.
    ASSERT_TRUE(key.OpenKey(addins + "\\first.addin", true));
    ASSERT_TRUE(key.WriteString("FileName", "first.so"));
    ASSERT_TRUE(key.OpenKey("Software\\Microsoft\\Office\\Outlook\\Other", true));

    // Found in creation order, with each ProgId spelt as its key was first made. The Other key
    // adds no entry, as the count of 2 shows.
    std::vector<outlook::host::TRegisteredAddin> found = outlook::host::RegisteredAddins();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].ProgId, "Second.Addin");
    EXPECT_EQ(found[0].FriendlyName, "Second");
    EXPECT_EQ(found[0].LoadBehavior, 3u);
    EXPECT_EQ(found[1].ProgId, "First.Addin");
    EXPECT_EQ(found[1].FileName, "first.so");
    // A missing LoadBehavior value reads as 0.
    EXPECT_EQ(found[1].LoadBehavior, 0u);
}

}  // namespace
