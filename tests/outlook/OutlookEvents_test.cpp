// The add-in's sink layer on the simulated mail client's objects: events by DISPID to their slots, cancel
// flags by reference, and what never reaches a handler or the mail client.

#include "outlook/OutlookEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outlook/host/HostModel.h"

namespace {

using com::VARIANT_BOOL;
using com::VARIANT_FALSE;
using com::VARIANT_TRUE;
using outlook::host::THostApplication;
using outlook::host::THostExplorer;
using outlook::host::TRef;

// The implicit upcast hands ConnectTo the explorer only as a plain IDispatch, so the sink must
// find the explorer interface itself.
com::IDispatch* AsDispatch(om::Explorer* explorer) { return explorer; }

// FApp is the simulated mail client, and FRaised notes handler calls across every sink, in order.
class OutlookEventsTest : public ::testing::Test {
protected:
    // Each call opens another explorer on the Inbox; the last test opens two distinct ones.
    THostExplorer& OpenExplorer() { return FApp->ExplorerList().Open(FApp->Inbox()); }
    // The Inbox as a folder argument, wrapped in a borrowed VARIANT.
    com::VARIANT Folder() { return com::BorrowedVariant(static_cast<om::MAPIFolder*>(&FApp->Inbox())); }
    // A handler for any slot that notes `name` when it is called.
    auto Record(const char* name) {
        // The generic lambda takes any argument list, so one helper fills slots of different
        // signatures. It captures this, so it must not outlive the fixture.
        return [this, name](auto&&...) { FRaised.push_back(name); };
    }

    TRef<THostApplication> FApp = com::MakeComObject<THostApplication>();
    std::vector<std::string> FRaised;
};

// The expected order pairs each fired DISPID with its slot: 0xF002 ItemSend, 0xF003 NewMail,
// 0xF004 Reminder, 0xF006 Quit, 0xF007 Startup.
TEST_F(OutlookEventsTest, EveryEventOfTheApplicationAndTheItemsReachesItsSlot) {
    outlook::TOutlookApplication app;
    app.ConnectTo(static_cast<om::Application*>(FApp.Get()));
    app.OnItemSend = Record("ItemSend");
    app.OnNewMail = Record("NewMail");
    app.OnReminder = Record("Reminder");
    app.OnOptionsPagesAdd = Record("OptionsPagesAdd");
    app.OnQuit = Record("Quit");
    app.OnStartup = Record("Startup");
    // Passed by reference inside the ItemSend arguments.
    VARIANT_BOOL cancel = VARIANT_FALSE;
    TRef<outlook::host::THostItem> item = FApp->Deliver(FApp->Inbox(), {});
    com::VARIANT itemArg = com::BorrowedVariant(static_cast<com::IDispatch*>(item.Get()));
    FApp->OpenOptionsDialog();
    const std::pair<com::DISPID, std::vector<com::VARIANT>> fired[] = {
        {0xF002, {itemArg, com::BorrowedVariant(&cancel)}},
        {0xF003, {}},
        {0xF004, {itemArg}},
        {0xF006, {}},
        {0xF007, {}}};
    // Each Fire must return S_OK, and each raises exactly one slot.
    for (const auto& [dispId, args] : fired) EXPECT_EQ(FApp->Fire(dispId, args), com::S_OK) << dispId;
    // Deliver fired NewMail first, and OpenOptionsDialog OptionsPagesAdd.
    EXPECT_EQ(FRaised, (std::vector<std::string>{"NewMail", "OptionsPagesAdd", "ItemSend", "NewMail", "Reminder",
                                                 "Quit", "Startup"}));

    outlook::TOutlookItems items;
    // On the Inbox's items, 0xF001 and 0xF002 take the item and reach ItemAdd and ItemChange;
    // 0xF003 takes nothing and reaches ItemRemove.
    items.ConnectTo(static_cast<om::Items*>(&FApp->Inbox().Contents()));
    // Cleared before the slots are set, so only the item events are counted.
    FRaised.clear();
    items.OnItemAdd = Record("ItemAdd");
    items.OnItemChange = Record("ItemChange");
    items.OnItemRemove = Record("ItemRemove");
    outlook::host::THostItems& hostItems = FApp->Inbox().Contents();
    for (com::DISPID dispId : {0xF001, 0xF002}) EXPECT_EQ(hostItems.Fire(dispId, {itemArg}), com::S_OK);
    EXPECT_EQ(hostItems.Fire(0xF003), com::S_OK);
    EXPECT_EQ(FRaised, (std::vector<std::string>{"ItemAdd", "ItemChange", "ItemRemove"}));
}

TEST_F(OutlookEventsTest, EveryEventOfTheWindowsReachesItsSlot) {
    outlook::TOutlookExplorers explorers;
    explorers.ConnectTo(static_cast<om::Explorers*>(&FApp->ExplorerList()));
    outlook::TOutlookInspectors inspectors;
    inspectors.ConnectTo(static_cast<om::Inspectors*>(&FApp->InspectorList()));
    om::Explorer* opened = nullptr;
    // NewExplorer passes the collection's sink and the newly opened explorer.
    explorers.OnNewExplorer = [&](outlook::TOutlookExplorers&, om::Explorer* explorer) { opened = explorer; };
    om::Inspector* inspected = nullptr;
    inspectors.OnNewInspector = [&](outlook::TOutlookInspectors&, om::Inspector* inspector) { inspected = inspector; };
    THostExplorer& explorer = OpenExplorer();
    EXPECT_EQ(opened, static_cast<om::Explorer*>(&explorer));
    TRef<outlook::host::THostItem> item = FApp->Deliver(FApp->Inbox(), {});
    outlook::host::THostInspector& inspector = FApp->InspectorList().Open(*item);
    EXPECT_EQ(inspected, static_cast<om::Inspector*>(&inspector));

    outlook::TOutlookExplorer explorerSink;
    explorerSink.ConnectTo(AsDispatch(&explorer));
    explorerSink.OnActivate = Record("Activate");
    explorerSink.OnFolderSwitch = Record("FolderSwitch");
    explorerSink.OnBeforeFolderSwitch = Record("BeforeFolderSwitch");
    explorerSink.OnViewSwitch = Record("ViewSwitch");
    explorerSink.OnBeforeViewSwitch = Record("BeforeViewSwitch");
    explorerSink.OnDeactivate = Record("Deactivate");
    explorerSink.OnSelectionChange = Record("SelectionChange");
    explorerSink.OnClose = Record("Close");
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // The eight explorer DISPIDs are fired in order, and the expected list maps each to the slot
    // at its position.
    for (com::DISPID dispId = 0xF001; dispId <= 0xF008; ++dispId) {
        // 0xF003 (BeforeFolderSwitch) and 0xF005 (BeforeViewSwitch) need a folder and a cancel
        // flag by reference; the others are fired with no arguments.
        const bool withCancel = dispId == 0xF003 || dispId == 0xF005;
        std::vector<com::VARIANT> args;
        if (withCancel) args = {Folder(), com::BorrowedVariant(&cancel)};
        EXPECT_EQ(explorer.Fire(dispId, args), com::S_OK) << dispId;
    }
    EXPECT_EQ(FRaised, (std::vector<std::string>{"Activate", "FolderSwitch", "BeforeFolderSwitch", "ViewSwitch",
                                                 "BeforeViewSwitch", "Deactivate", "SelectionChange", "Close"}));

    outlook::TOutlookInspector inspectorSink;
    inspectorSink.ConnectTo(static_cast<om::Inspector*>(&inspector));
    FRaised.clear();
    inspectorSink.OnActivate = Record("Activate");
    inspectorSink.OnDeactivate = Record("Deactivate");
    inspectorSink.OnClose = Record("Close");
    // On an inspector, 0xF001, 0xF006 and 0xF008 reach Activate, Deactivate and Close.
    for (com::DISPID dispId : {0xF001, 0xF006, 0xF008}) EXPECT_EQ(inspector.Fire(dispId), com::S_OK);
    // 0xF002 to 0xF005 and 0xF007 are explorer events only.
    for (com::DISPID dispId : {0xF002, 0xF007}) EXPECT_EQ(inspector.Fire(dispId), com::S_OK);
    EXPECT_EQ(FRaised, (std::vector<std::string>{"Activate", "Deactivate", "Close"}));
}

TEST_F(OutlookEventsTest, ACancelByReferenceReachesTheHandlerAndItsValueGoesBack) {
    THostExplorer& explorer = OpenExplorer();
    outlook::TOutlookExplorer sink;
    sink.ConnectTo(AsDispatch(&explorer));
    outlook::host::THostFolder* other = FApp->Store().Subfolders().Create("Other");
    std::vector<VARIANT_BOOL> seen;
    // The handler gets its own sink as sender and the target folder as IDispatch, then sets the
    // cancel flag.
    sink.OnBeforeFolderSwitch = [&](outlook::TOutlookExplorer& sender, com::IDispatch* folder, VARIANT_BOOL& cancel) {
        EXPECT_EQ(&sender, &sink);
        EXPECT_EQ(folder, static_cast<com::IDispatch*>(other));
        seen.push_back(cancel);
        cancel = VARIANT_TRUE;
    };
    // The cancel comes back to the mail client: the switch fails and the Inbox stays current.
    EXPECT_FALSE(explorer.SwitchFolder(*other));
    EXPECT_EQ(explorer.CurrentFolder(), &FApp->Inbox());

    // A handler that leaves the flag gives back what it got.
    sink.OnBeforeFolderSwitch = [&](outlook::TOutlookExplorer&, com::IDispatch*, VARIANT_BOOL& cancel) {
        seen.push_back(cancel);
    };
    // With the flag left unchanged, the switch goes through.
    EXPECT_TRUE(explorer.SwitchFolder(*other));
    VARIANT_BOOL cancel = VARIANT_TRUE;
    // Fired directly with the flag already TRUE; the handler sees TRUE and leaves it.
    EXPECT_EQ(explorer.Fire(0xF003, {Folder(), com::BorrowedVariant(&cancel)}), com::S_OK);
    EXPECT_EQ(cancel, VARIANT_TRUE);
    // FALSE from the cancelled switch, FALSE from the one that went through, TRUE from the direct
    // Fire.
    EXPECT_EQ(seen, (std::vector<VARIANT_BOOL>{VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE}));

    // A button's Click hands over the control and the cancel-default flag.
    outlook::host::THostControls& controls = explorer.Bars().Find("Standard")->Controls();
    TRef<om::CommandBarControl> control;
    // Adds a button to the Standard bar; the returned control is what the button sink connects to.
    ASSERT_EQ(controls.Add(om::msoControlButton, VARIANT_TRUE, control.Put()), com::S_OK);
    outlook::TOutlookCommandBarButton button;
    button.ConnectTo(control.Get());
    om::CommandBarButton* clicked = nullptr;
    button.OnClick = [&](outlook::TOutlookCommandBarButton&, om::CommandBarButton* from, VARIANT_BOOL& cancelDefault) {
        clicked = from;
        cancelDefault = VARIANT_TRUE;
    };
    EXPECT_TRUE(controls.At(0).Click());
    // The handler got the very control that was added.
    EXPECT_EQ(static_cast<om::CommandBarControl*>(clicked), control.Get());
}

TEST_F(OutlookEventsTest, UnknownDispidsEmptySlotsAndBadArgumentsReachNoHandler) {
    THostExplorer& explorer = OpenExplorer();
    outlook::TOutlookExplorer sink;
    sink.ConnectTo(AsDispatch(&explorer));
    int raised = 0;
    sink.OnBeforeFolderSwitch = [&](outlook::TOutlookExplorer&, com::IDispatch*, VARIANT_BOOL&) { ++raised; };
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // An unknown DISPID is accepted with S_OK and reaches nothing.
    EXPECT_EQ(explorer.Fire(0x1234), com::S_OK);
    EXPECT_EQ(explorer.Fire(0xF007), com::S_OK);  // SelectionChange: an empty slot
    // One argument where two are needed gives DISP_E_BADPARAMCOUNT.
    EXPECT_EQ(explorer.Fire(0xF003, {Folder()}), com::DISP_E_BADPARAMCOUNT);
    // An int where the cancel flag belongs gives DISP_E_TYPEMISMATCH, as does an int where the
    // folder belongs.
    EXPECT_EQ(explorer.Fire(0xF003, {Folder(), com::BorrowedVariant(int32_t{0})}), com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(explorer.Fire(0xF003, {com::BorrowedVariant(int32_t{0}), com::BorrowedVariant(&cancel)}),
              com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(raised, 0);

    // NewExplorer hands over an explorer; an object that is none reaches no handler.
    outlook::TOutlookExplorers explorers;
    explorers.ConnectTo(static_cast<om::Explorers*>(&FApp->ExplorerList()));
    explorers.OnNewExplorer = [&](outlook::TOutlookExplorers&, om::Explorer*) { ++raised; };
    // A folder passed as the new explorer gives E_NOINTERFACE, and the handler is not called.
    EXPECT_EQ(FApp->ExplorerList().Fire(0xF001, {Folder()}), com::E_NOINTERFACE);
    EXPECT_EQ(raised, 0);
}

TEST_F(OutlookEventsTest, AHandlerThatFailsOrDestroysItsOwnSinkTroublesNeitherTheLayerNorTheMailClient) {
    THostExplorer& explorer = OpenExplorer();
    auto sink = std::make_unique<outlook::TOutlookExplorer>();
    sink->ConnectTo(AsDispatch(&explorer));
    // A standard exception and a TComError thrown by handlers are both swallowed; Fire still
    // returns S_OK.
    sink->OnActivate = [](outlook::TOutlookExplorer&) { throw std::runtime_error("failed"); };
    sink->OnDeactivate = [](outlook::TOutlookExplorer&) { throw com::TComError(com::E_FAIL); };
    EXPECT_EQ(explorer.Fire(0xF001), com::S_OK);
    EXPECT_EQ(explorer.Fire(0xF006), com::S_OK);

    // A Close handler deletes the record that holds the sink, as the add-in's does.
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // The handler destroys its own sink during the call, then sets the flag.
    sink->OnBeforeFolderSwitch = [&](outlook::TOutlookExplorer&, com::IDispatch*, VARIANT_BOOL& flag) {
        sink.reset();
        flag = VARIANT_TRUE;
    };
    EXPECT_EQ(explorer.Fire(0xF003, {Folder(), com::BorrowedVariant(&cancel)}), com::S_OK);
    EXPECT_EQ(sink, nullptr);
    // The flag set after the sink was destroyed still reaches the caller, and the destroyed sink
    // left no connection behind.
    EXPECT_EQ(cancel, VARIANT_TRUE);
    EXPECT_EQ(explorer.Connections(), 0);
}

TEST_F(OutlookEventsTest, ASinkAttachesOnlyToAnObjectWithItsInterfaceAndLetsGoWhenDisconnected) {
    outlook::TOutlookExplorer sink;
    // ConnectTo throws for an object without the explorer interface and for null, and the sink
    // stays unconnected.
    EXPECT_THROW(sink.ConnectTo(static_cast<om::MAPIFolder*>(&FApp->Inbox())), com::TComError);
    EXPECT_THROW(sink.ConnectTo(nullptr), com::TComError);
    EXPECT_FALSE(sink.Connected());

    THostExplorer& first = OpenExplorer();
    THostExplorer& second = OpenExplorer();
    sink.ConnectTo(AsDispatch(&first));
    // Connections counts the sinks attached to that explorer.
    EXPECT_EQ(first.Connections(), 1);
    // Connected anew, it lets go of the first object.
    sink.ConnectTo(AsDispatch(&second));
    EXPECT_EQ(first.Connections(), 0);
    EXPECT_EQ(second.Connections(), 1);
    // DefaultInterface is the explorer the sink is attached to now.
    EXPECT_EQ(sink.DefaultInterface(), static_cast<om::Explorer*>(&second));
    // Disconnect releases the explorer and clears DefaultInterface.
    sink.Disconnect();
    EXPECT_EQ(second.Connections(), 0);
    EXPECT_EQ(sink.DefaultInterface(), nullptr);
    EXPECT_FALSE(sink.Connected());
}

}  // namespace
