// The host program's window on the offscreen platform: it shows the mail client's objects and turns a
// person's actions into the mail client's events.

#include "outlook/host/FormMailClient.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QToolBar>
#include <QTreeWidget>

#include "outlook/OutlookEvents.h"
#include "testsupport/TestSupport.h"

namespace {

using com::TComPtr;
using outlook::host::THostExplorer;

class FormMailClientTest : public ::testing::Test {
protected:
    FormMailClientTest() : FExplorer(FClient.Application().ExplorerList().Open(FClient.Inbox())) {}

    // A control added to the Standard bar, as an add-in adds one.
    TComPtr<om::CommandBarControl> AddControl(om::CommandBarControls& controls, int32_t type, const char* caption) {
        TComPtr<om::CommandBarControl> control;
        EXPECT_EQ(controls.Add(type, com::VARIANT_TRUE, control.Put()), com::S_OK);
        control->SetCaption(caption);
        return control;
    }
    om::CommandBarControls& Standard() { return FExplorer.Bars().Find("Standard")->Controls(); }
    std::unique_ptr<outlook::host::TFormMailClient> Window() {
        return std::make_unique<outlook::host::TFormMailClient>(
            FClient, FExplorer, [] {}, [this] { ++FChanges; });
    }

    testsupport::TTestUser FUser;
    outlook::host::TMailClient FClient;
    THostExplorer& FExplorer;
    int FChanges = 0;
};

TEST_F(FormMailClientTest, TheToolBarShowsTheStandardBarsControlsAndAChoiceClicksThem) {
    TComPtr<om::CommandBarControl> popup = AddControl(Standard(), om::msoControlPopup, "Varnok");
    TComPtr<om::CommandBarControls> menu;
    ASSERT_EQ(com::QueryAs<om::CommandBarPopup>(popup.Get())->GetControls(menu.Put()), com::S_OK);
    TComPtr<om::CommandBarControl> inMenu = AddControl(*menu, om::msoControlButton, "Block mail");
    TComPtr<om::CommandBarControl> block = AddControl(Standard(), om::msoControlButton, "Block");
    block->SetBeginGroup(com::VARIANT_TRUE);
    TComPtr<om::CommandBarControl> unblock = AddControl(Standard(), om::msoControlButton, "Unblock");
    unblock->SetEnabled(com::VARIANT_FALSE);

    std::vector<std::string> clicked;
    std::vector<std::unique_ptr<outlook::TOutlookCommandBarButton>> sinks;
    for (om::CommandBarControl* control : {inMenu.Get(), block.Get()}) {
        sinks.push_back(std::make_unique<outlook::TOutlookCommandBarButton>());
        sinks.back()->ConnectTo(control);
        sinks.back()->OnClick = [&](outlook::TOutlookCommandBarButton&, om::CommandBarButton* from,
                                    com::VARIANT_BOOL&) {
            com::BSTR caption = nullptr;
            from->GetCaption(&caption);
            clicked.push_back(com::TakeString(caption));
        };
    }

    auto window = Window();
    auto* toolbar = window->findChild<QToolBar*>("tbStandard");
    ASSERT_NE(toolbar, nullptr);
    std::vector<QString> shown;
    for (QAction* action : toolbar->actions())
        shown.push_back(action->isSeparator() ? QString("|") : action->text() + (action->isEnabled() ? "" : " (off)"));
    EXPECT_EQ(shown, (std::vector<QString>{"Varnok", "|", "Block", "Unblock (off)"}));

    toolbar->actions()[2]->trigger();
    QMenu* varnokMenu = QMenu::menuInAction(toolbar->actions()[0]);
    ASSERT_NE(varnokMenu, nullptr);
    ASSERT_EQ(varnokMenu->actions().size(), 1);
    varnokMenu->actions()[0]->trigger();
    EXPECT_EQ(clicked, (std::vector<std::string>{"Block", "Block mail"}));
    EXPECT_EQ(FChanges, 2);
}

TEST_F(FormMailClientTest, TheListShowsTheOpenFolderAndASelectionReachesTheExplorer) {
    auto window = Window();
    outlook::host::TMessage message;
    message.SenderAddress = "friend@home.test";
    message.Subject = "Hello";
    FClient.Application().Deliver(FClient.Inbox(), message);
    message.MessageClass = outlook::host::kMessageClassMeetingRequest;
    message.Subject = "Meeting";
    FClient.Application().Deliver(FClient.Inbox(), message);
    window->Refresh();

    auto* items = window->findChild<QTreeWidget*>("lvItems");
    ASSERT_EQ(items->topLevelItemCount(), 2);
    EXPECT_EQ(items->topLevelItem(0)->text(1), "Hello");
    EXPECT_EQ(items->topLevelItem(1)->text(2), "Meeting request");

    outlook::TOutlookExplorer sink;
    sink.ConnectTo(static_cast<om::Explorer*>(&FExplorer));
    int selectionChanges = 0;
    sink.OnSelectionChange = [&](outlook::TOutlookExplorer&) { ++selectionChanges; };
    items->topLevelItem(1)->setSelected(true);
    EXPECT_EQ(selectionChanges, 1);
    ASSERT_EQ(FExplorer.Selected().size(), 1u);
    EXPECT_EQ(FExplorer.Selected()[0]->Fields().Subject, "Meeting");
    // Showing anew keeps the selection and tells nobody.
    window->Refresh();
    EXPECT_TRUE(items->topLevelItem(1)->isSelected());
    EXPECT_EQ(selectionChanges, 1);
}

TEST_F(FormMailClientTest, ClosingTheWindowClosesItsExplorer) {
    outlook::TOutlookExplorer sink;
    sink.ConnectTo(static_cast<om::Explorer*>(&FExplorer));
    bool closed = false;
    sink.OnClose = [&](outlook::TOutlookExplorer&) { closed = true; };
    auto window = Window();
    EXPECT_NE(FExplorer.WindowHandle, 0u);
    window->close();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(FClient.Application().ExplorerList().List().empty());
}

}  // namespace
