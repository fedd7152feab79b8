// The host program's window on the offscreen platform: it shows the mail client's objects and turns a
// person's actions into the mail client's events.

#include "outlook/host/FormMailClient.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeWidget>

#include "outlook/FormTessaryOptions.h"
#include "outlook/OutlookEvents.h"
#include "outlook/host/FormOptionsDialog.h"
#include "testsupport/TestSupport.h"

namespace {

using com::TComPtr;
using outlook::host::THostExplorer;

// Each test gets a mail client whose explorer is already open on the inbox. The window and command
// bars under test are built from that explorer.
class FormMailClientTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so FClient exists before this initialiser asks it
    // for an explorer. FExplorer refers to an entry in the client's explorer list.
    FormMailClientTest() : FExplorer(FClient.Application().ExplorerList().Open(FClient.Inbox())) {}

    // A control added to the Standard bar, as an add-in adds one.
    TComPtr<om::CommandBarControl> AddControl(om::CommandBarControls& controls, int32_t type, const char* caption) {
        TComPtr<om::CommandBarControl> control;
        EXPECT_EQ(controls.Add(type, com::VARIANT_TRUE, control.Put()), com::S_OK);
        control->SetCaption(caption);
        return control;
    }
    // The Standard bar is assumed to exist; Find's result is used without a check.
    om::CommandBarControls& Standard() { return FExplorer.Bars().Find("Standard")->Controls(); }
    // The last callback counts its calls in FChanges. The toolbar test expects it to run once for
    // each click.
    std::unique_ptr<outlook::host::TFormMailClient> Window() {
        return std::make_unique<outlook::host::TFormMailClient>(
            FClient, FExplorer, [] {}, [this] { ++FChanges; });
    }

    // Declared first so it is built before the client and destroyed after it.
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
    // Starting a group puts a separator before this button in the toolbar.
    block->SetBeginGroup(com::VARIANT_TRUE);
    TComPtr<om::CommandBarControl> unblock = AddControl(Standard(), om::msoControlButton, "Unblock");
    // A disabled control must show as a disabled action.
    unblock->SetEnabled(com::VARIANT_FALSE);

    std::vector<std::string> clicked;
    std::vector<std::unique_ptr<outlook::TOutlookCommandBarButton>> sinks;
    // Only the menu entry and Block get click sinks, so a click on any other control leaves
    // clicked unchanged.
    for (om::CommandBarControl* control : {inMenu.Get(), block.Get()}) {
        sinks.push_back(std::make_unique<outlook::TOutlookCommandBarButton>());
        sinks.back()->ConnectTo(control);
        // Records each click by the caption of the button that fired, which shows which control
        // the window clicked.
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

    // Index 2 is Block: 0 is the popup and 1 the separator its group start added.
    toolbar->actions()[2]->trigger();
    // The popup is one action carrying a menu, and the menu's entries are the popup's own
    // controls.
    QMenu* varnokMenu = QMenu::menuInAction(toolbar->actions()[0]);
    ASSERT_NE(varnokMenu, nullptr);
    ASSERT_EQ(varnokMenu->actions().size(), 1);
    varnokMenu->actions()[0]->trigger();
    // Clicks arrive in the order the actions were triggered, and each click also runs the change
    // callback once.
    EXPECT_EQ(clicked, (std::vector<std::string>{"Block", "Block mail"}));
    EXPECT_EQ(FChanges, 2);
}

TEST_F(FormMailClientTest, TheListShowsTheOpenFolderAndASelectionReachesTheExplorer) {
    auto window = Window();
    outlook::host::TMessage message;
    message.SenderAddress = "friend@home.test";
    message.Subject = "Hello";
    // Delivered after the window is made, so only the Refresh call below shows them in the list.
    FClient.Application().Deliver(FClient.Inbox(), message);
    // The same message is reused with only class and subject changed, so both rows have the same
    // sender.
    message.MessageClass = outlook::host::kMessageClassMeetingRequest;
    message.Subject = "Meeting";
    FClient.Application().Deliver(FClient.Inbox(), message);
    window->Refresh();

    auto* items = window->findChild<QTreeWidget*>("lvItems");
    ASSERT_EQ(items->topLevelItemCount(), 2);
    // Column 1 holds the subject and column 2 the kind, which for a meeting request reads "Meeting
    // request".
    EXPECT_EQ(items->topLevelItem(0)->text(1), "Hello");
    EXPECT_EQ(items->topLevelItem(1)->text(2), "Meeting request");

    outlook::TOutlookExplorer sink;
    sink.ConnectTo(static_cast<om::Explorer*>(&FExplorer));
    int selectionChanges = 0;
    sink.OnSelectionChange = [&](outlook::TOutlookExplorer&) { ++selectionChanges; };
    // Selecting a row must reach the explorer synchronously: the event fires once and Selected
    // holds that item.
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
    // Making the window gives the explorer a native window handle.
    EXPECT_NE(FExplorer.WindowHandle, 0u);
    window->close();
    EXPECT_TRUE(closed);
    // Closing also removes the explorer from the client's list, which leaves the fixture's
    // FExplorer referring to a removed entry.
    EXPECT_TRUE(FClient.Application().ExplorerList().List().empty());
}

// A page of the options dialog that has changes to apply until Apply.
class TDirtyPage : public om::PropertyPage, public om::IOleWindow {
public:
    // One count for both interfaces, kept by TComObject.
    com::HRESULT QueryInterface(const com::GUID& iid, void** object) override = 0;
    uint32_t AddRef() override = 0;
    uint32_t Release() override = 0;

    // The page has no dispatch members, so any call by id is refused.
    com::HRESULT Invoke(com::DISPID, com::DISPPARAMS*, com::VARIANT*) override { return com::DISP_E_MEMBERNOTFOUND; }
    com::HRESULT GetPageInfo(com::BSTR*, int32_t*) override { return com::S_OK; }
    // The page counts as changed until it has been applied once.
    com::HRESULT GetDirty(com::VARIANT_BOOL* dirty) override {
        *dirty = Applied == 0 ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        return com::S_OK;
    }
    // Counts applications, so the test can tell that OK applies the page and Cancel does not.
    com::HRESULT Apply() override {
        ++Applied;
        return com::S_OK;
    }
    // winId() makes a native window for the label if it has none, so the dialog can find the
    // page's widget by this handle.
    com::HRESULT GetWindow(uintptr_t* window) override {
        *window = static_cast<uintptr_t>(Window->winId());
        return com::S_OK;
    }
    int Applied = 0;
    // Made without a parent so the dialog can take it in. The QPointer goes null if anything else
    // deletes the label.
    QPointer<QLabel> Window = new QLabel("A page with changes");

protected:
    // Deletes the label only if it still exists; deleting the null pointer of a label already gone
    // does nothing.
    ~TDirtyPage() { delete Window.data(); }
    // Casting to om::PropertyPage first makes that base answer for IUnknown and IDispatch. Only
    // IOleWindow is offered through the other base.
    void* FindInterface(const com::GUID& iid) {
        if (void* found =
                com::Offer<com::IUnknown, com::IDispatch, om::PropertyPage>(static_cast<om::PropertyPage*>(this), iid))
            return found;
        return com::Offer<om::IOleWindow>(this, iid);
    }
};

TEST_F(FormMailClientTest, TheOptionsDialogShowsEachPagesWindowInItsTabAndAppliesThePagesWithChangesOnOk) {
    com::TComPtr<TDirtyPage> dirty = com::MakeComObject<TDirtyPage>();
    com::TComPtr<com::IUnknown> options = outlook::CreateFrmTessaryOptions();
    // The first page is passed as an object, with an empty ProgId. The second names a ProgId
    // nothing registers. The third is the add-in's options form.
    std::vector<outlook::host::THostPropertyPages::TPage> pages = {
        {"", com::TComPtr<com::IDispatch>(static_cast<om::PropertyPage*>(dirty.Get())), "Changed"},
        {"Nobody.Registered", nullptr, "Missing"},
        {"", com::QueryAs<com::IDispatch>(options.Get()), "Varnok Settings"},
    };
    // The same pages go through a dialog closed with Cancel and then one closed with OK, so
    // Applied shows that only OK applies changed pages.
    for (bool ok : {false, true}) {
        outlook::host::TFormOptionsDialog dialog(pages);
        ASSERT_EQ(dialog.twPages->count(), 3);
        EXPECT_EQ(dialog.twPages->tabText(1), "Missing");
        EXPECT_TRUE(dialog.twPages->widget(0)->isAncestorOf(dirty->Window));
        // A page whose object cannot be made keeps its tab, which shows a failure label, and its
        // result is kept.
        EXPECT_EQ(dialog.Pages()[1].Result, com::CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_NE(dialog.twPages->widget(1)->findChild<QLabel*>("labPageFailure"), nullptr);
        QWidget* form = dialog.twPages->widget(2)->findChild<QWidget*>("frmTessaryOptions");
        ASSERT_NE(form, nullptr);
        EXPECT_NE(form->findChild<QCheckBox*>("cbxUseTessory"), nullptr);
        if (ok)
            dialog.accept();
        else
            dialog.reject();
        EXPECT_EQ(dirty->Applied, ok ? 1 : 0);
    }
    // A page that its giver still holds keeps its window when the dialog goes; the others go with theirs.
    EXPECT_FALSE(dirty->Window.isNull());
    EXPECT_EQ(dirty->Window->parentWidget(), nullptr);
    // Finds the options form's widget from the native handle its IOleWindow gives, and watches it
    // with a QPointer.
    QPointer<QWidget> form = QWidget::find(static_cast<WId>([&] {
        uintptr_t handle = 0;
        com::QueryAs<om::IOleWindow>(options.Get())->GetWindow(&handle);
        return handle;
    }()));
    ASSERT_FALSE(form.isNull());
    // The vector's reference and the test's last one must both be dropped before the form's window
    // is destroyed.
    pages.clear();
    options.Reset();
    EXPECT_TRUE(form.isNull());
}

}  // namespace
