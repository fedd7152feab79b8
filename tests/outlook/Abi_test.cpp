// The add-in library's binary interface from outside: loaded by file name, its class factory, its object's
// interfaces, Invoke by DISPID and the library's unloading.

#include <QCheckBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <algorithm>
#include <functional>

#include "AddinFixture.h"
#include "outlook/com/ComObject.h"
#include "outlook/model/Extensibility.h"
#include "platform/Settings.h"

namespace outlooktest {
namespace {

using com::TComPtr;

// Test helpers that reach the add-in's classes through the loaded library's DllGetClassObject. A
// failing call is recorded by a non-fatal EXPECT, and the helper goes on with whatever pointer it
// got.
class AbiTest : public TAddinTest {
protected:
    // Asks the library for the add-in class's factory. On failure the EXPECT records it and the
    // returned pointer may be empty.
    TComPtr<com::IClassFactory> Factory() {
        TComPtr<com::IClassFactory> factory;
        EXPECT_EQ(FLibrary->DllGetClassObject(outlook::kTessaryClassId, com::IClassFactory::IID, factory.PutVoid()),
                  com::S_OK);
        return factory;
    }
    // Each call gets a fresh factory, held only by a temporary for the length of the statement.
    TComPtr<om::IDTExtensibility2> NewAddin() {
        TComPtr<om::IDTExtensibility2> addin;
        EXPECT_EQ(Factory()->CreateInstance(nullptr, om::IDTExtensibility2::IID, addin.PutVoid()), com::S_OK);
        return addin;
    }
    // The fixture's application object, passed as the IDispatch the add-in connects to.
    com::IDispatch* Application() { return static_cast<om::Application*>(&App()); }
    // A new options page control, as the mail client's options dialog makes one.
    TComPtr<com::IUnknown> NewOptionsControl() {
        TComPtr<com::IClassFactory> factory;
        TComPtr<com::IUnknown> control;
        EXPECT_EQ(
            FLibrary->DllGetClassObject(outlook::kFrmTessaryOptionsClassId, com::IClassFactory::IID, factory.PutVoid()),
            com::S_OK);
        // Only IUnknown is asked for here; tests query every other interface from it.
        EXPECT_EQ(factory->CreateInstance(nullptr, com::IUnknown::IID, control.PutVoid()), com::S_OK);
        return control;
    }
    // The control's form, found in this process through the window it gives.
    static QWidget* FormOf(com::IUnknown* control) {
        // GetWindow writes the window handle as an integer. QWidget::find maps it back to the
        // widget, or gives null when no widget in this process has that handle.
        uintptr_t handle = 0;
        EXPECT_EQ(com::QueryAs<om::IOleWindow>(control)->GetWindow(&handle), com::S_OK);
        return QWidget::find(static_cast<WId>(handle));
    }
};

// A container's sink of a control's events: it records each event and answers a key press with `KeyAnswer`.
class TFormEventSink : public com::IDispatch {
public:
    // FEvents is the events interface this sink answers to. A sink made with a different ID is
    // refused by the connection point, as the deaf sink below shows.
    explicit TFormEventSink(const com::GUID& events) : FEvents(events) {}
    // A call is taken as a key event only when it has exactly one argument of type VT_BYREF|VT_I2.
    // The key is read through the pointer and, when KeyAnswer is set, overwritten with its answer,
    // which the form and the next sink then see. Any other call is recorded with key 0.
    com::HRESULT Invoke(com::DISPID event, com::DISPPARAMS* params, com::VARIANT*) override {
        int16_t key = 0;
        if (params != nullptr && params->cArgs == 1 && params->rgvarg[0].vt == (com::VT_BYREF | com::VT_I2)) {
            key = *params->rgvarg[0].piVal;
            if (KeyAnswer) *params->rgvarg[0].piVal = KeyAnswer(key);
        }
        // The key recorded is the one that arrived, before the answer replaced it. So with 'd'
        // answered as 'D', this sink records 'd'.
        Events.emplace_back(event, key);
        return com::S_OK;
    }
    // The events without the paints, which come whenever the desktop repaints.
    std::vector<std::pair<com::DISPID, int16_t>> EventsButPaint() const {
        std::vector<std::pair<com::DISPID, int16_t>> events;
        // Paints arrive as DISPID 16.
        for (const auto& event : Events)
            if (event.first != 16) events.push_back(event);
        return events;
    }
    std::vector<std::pair<com::DISPID, int16_t>> Events;
    // Empty by default, which leaves each key unchanged.
    std::function<int16_t(int16_t)> KeyAnswer;

protected:
    // Protected, so the sink cannot be deleted directly; tests make it with MakeComObject and hold
    // it in TComPtr.
    ~TFormEventSink() = default;
    // The events ID is answered with this sink's IDispatch, which is what lets Advise accept it.
    // Any other ID is handed to Offer with IUnknown and IDispatch.
    void* FindInterface(const com::GUID& iid) {
        if (iid == FEvents) return static_cast<com::IDispatch*>(this);
        return com::Offer<com::IUnknown, com::IDispatch>(this, iid);
    }

private:
    com::GUID FEvents;
};

// A VT_BOOL variant for the form's boolean properties, using VARIANT_TRUE or VARIANT_FALSE as the
// value.
com::VARIANT Bool(bool value) {
    com::VARIANT variant;
    variant.vt = com::VT_BOOL;
    variant.boolVal = value ? com::VARIANT_TRUE : com::VARIANT_FALSE;
    return variant;
}

// A VT_I2 variant. The Cursor property takes this type and refuses the four-byte integer that
// BorrowedVariant gives.
com::VARIANT Short(int16_t value) {
    com::VARIANT variant;
    variant.vt = com::VT_I2;
    variant.iVal = value;
    return variant;
}

// Writes a property by DISPID.
com::HRESULT Put(com::IDispatch* form, com::DISPID id, com::VARIANT value) {
    // One argument and no result pointer make the call a property write. The same Invoke with no
    // arguments and a result pointer reads instead.
    com::DISPPARAMS params{&value, 1};
    return form->Invoke(id, &params, nullptr);
}

// Reads a property by DISPID, as text: "bool 1", "int 7", "short -21", "text Caption".
std::string Get(com::IDispatch* form, com::DISPID id) {
    // A type not listed below comes out as "type" followed by its number, so a wrong type shows in
    // the failure text.
    com::VARIANT value;
    com::DISPPARAMS none{};
    EXPECT_EQ(form->Invoke(id, &none, &value), com::S_OK) << id;
    switch (value.vt) {
        case com::VT_BOOL:
            // Any nonzero boolVal prints as "bool 1".
            return "bool " + std::to_string(value.boolVal != 0);
        case com::VT_I4:
            return "int " + std::to_string(value.lVal);
        case com::VT_I2:
            return "short " + std::to_string(value.iVal);
        case com::VT_BSTR:
            // The returned BSTR is turned into std::string by TakeString.
            return "text " + com::TakeString(value.bstrVal);
        default:
            return "type " + std::to_string(value.vt);
    }
}

TEST_F(AbiTest, OnlyTheLibrarysClassesAreServedAndTheAddinsFactoryMakesOneObjectWithFourInterfaces) {
    // object starts non-null so the next check shows that a failing DllGetClassObject clears the
    // out pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(FLibrary->DllGetClassObject(com::MakeGuid("{00000000-0000-0000-0000-0000000000AA}"),
                                          com::IClassFactory::IID, &object),
              com::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // Both form controls have a class factory of their own.
    for (const com::GUID& control : {outlook::kFrmTessaryOptionsClassId, outlook::kFrmTessaryLocalFiltersClassId}) {
        TComPtr<com::IClassFactory> controls;
        EXPECT_EQ(FLibrary->DllGetClassObject(control, com::IClassFactory::IID, controls.PutVoid()), com::S_OK);
        EXPECT_TRUE(controls);
    }
    // The add-in class's object is handed out only as a class factory; asking for IDispatch fails.
    EXPECT_EQ(FLibrary->DllGetClassObject(outlook::kTessaryClassId, com::IDispatch::IID, &object), com::E_NOINTERFACE);

    TComPtr<com::IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    TComPtr<com::IUnknown> outer = com::QueryAs<com::IUnknown>(factory.Get());
    // Passing an outer unknown asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(outer.Get(), com::IUnknown::IID, &object), com::CLASS_E_NOAGGREGATION);
    // The Application interface is not among the add-in object's interfaces, and the out pointer
    // is left null.
    EXPECT_EQ(factory->CreateInstance(nullptr, om::Application::IID, &object), com::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    TComPtr<com::IUnknown> identity;
    ASSERT_EQ(factory->CreateInstance(nullptr, com::IUnknown::IID, identity.PutVoid()), com::S_OK);
    // Every interface leads back to the same object.
    TComPtr<om::IDTExtensibility2> extensibility = com::QueryAs<om::IDTExtensibility2>(identity.Get());
    TComPtr<outlook::ITessary> tessary = com::QueryAs<outlook::ITessary>(identity.Get());
    TComPtr<com::IDispatch> dispatch = com::QueryAs<com::IDispatch>(tessary.Get());
    ASSERT_TRUE(extensibility && tessary && dispatch);
    for (com::IUnknown* from :
         std::initializer_list<com::IUnknown*>{extensibility.Get(), tessary.Get(), dispatch.Get()})
        EXPECT_EQ(com::QueryAs<com::IUnknown>(from).Get(), identity.Get());
    // A mail item's interface is refused as well, again with the out pointer nulled.
    EXPECT_EQ(identity->QueryInterface(om::MailItem::IID, &object), com::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // A null out pointer is answered with E_POINTER rather than a write through it.
    EXPECT_EQ(identity->QueryInterface(com::IUnknown::IID, nullptr), com::E_POINTER);
}

TEST_F(AbiTest, TheLibraryMayGoOnlyWhenNoObjectAndNoLockHoldsIt) {
    // With nothing loaded from the library yet, unloading is allowed.
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_OK);
    TComPtr<com::IClassFactory> factory = Factory();
    // A factory reference alone keeps the library loaded.
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);
    TComPtr<om::IDTExtensibility2> addin;
    ASSERT_EQ(factory->CreateInstance(nullptr, om::IDTExtensibility2::IID, addin.PutVoid()), com::S_OK);
    // LockServer(1) keeps the library loaded after the factory itself is released.
    factory->LockServer(1);
    factory.Reset();
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);

    // A connected object holds sinks of its own; all go with it.
    ASSERT_EQ(addin->OnConnection(Application(), om::ext_cm_Startup, nullptr, nullptr), com::S_OK);
    ASSERT_EQ(addin->OnDisconnection(om::ext_dm_HostShutdown, nullptr), com::S_OK);
    addin.Reset();
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);  // still locked
    // A different factory object undoes the lock, which shows the lock count belongs to the
    // library, not to one factory.
    Factory()->LockServer(0);
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_OK);
}

TEST_F(AbiTest, InvokeReachesTheMembersOfIDTExtensibility2ByDispid) {
    TComPtr<com::IDispatch> addin = com::QueryAs<com::IDispatch>(NewAddin().Get());
    ASSERT_TRUE(addin);
    // Arguments in declared order: the application, the connect mode, the add-in instance, the custom array.
    std::vector<com::VARIANT> connect = {com::BorrowedVariant(Application()), com::BorrowedVariant(om::ext_cm_Startup),
                                         com::VARIANT{}, com::VARIANT{}};
    // DISPPARAMS carries arguments last first, so the declared order is reversed before the call.
    std::reverse(connect.begin(), connect.end());
    com::DISPPARAMS connectParams{connect.data(), static_cast<uint32_t>(connect.size())};
    ASSERT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnConnection, &connectParams, nullptr), com::S_OK);
    // One connection on the application and one on the inbox's contents show that the add-in
    // attached to both.
    EXPECT_EQ(App().Connections(), 1);
    EXPECT_EQ(Inbox().Contents().Connections(), 1);

    com::DISPPARAMS none{};
    for (com::DISPID member : {om::IDTExtensibility2::DispOnAddInsUpdate, om::IDTExtensibility2::DispOnStartupComplete,
                               om::IDTExtensibility2::DispOnBeginShutdown})
        EXPECT_EQ(addin->Invoke(member, &none, nullptr), com::S_OK) << member;
    // DISPID 6 names no member of the interface.
    EXPECT_EQ(addin->Invoke(6, &none, nullptr), com::DISP_E_MEMBERNOTFOUND);
    // OnDisconnection needs its mode argument. No argument gives a count error, text gives a type
    // error, and neither disconnects, as the connection count of 1 shows.
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &none, nullptr), com::DISP_E_BADPARAMCOUNT);
    com::VARIANT text = com::BorrowedVariant("0");
    com::DISPPARAMS wrongType{&text, 1};
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &wrongType, nullptr), com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(App().Connections(), 1);

    com::VARIANT mode = com::BorrowedVariant(om::ext_dm_HostShutdown);
    com::DISPPARAMS disconnect{&mode, 1};
    // A mode of the right type disconnects from both the application and the inbox contents.
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &disconnect, nullptr), com::S_OK);
    EXPECT_EQ(App().Connections(), 0);
    EXPECT_EQ(Inbox().Contents().Connections(), 0);
}

TEST_F(AbiTest, AnApplicationThatIsNoneFailsTheConnectionAfterTheEngineIsBound) {
    TComPtr<om::IDTExtensibility2> addin = NewAddin();
    // No application is refused before anything is connected.
    EXPECT_EQ(addin->OnConnection(nullptr, om::ext_cm_Startup, nullptr, nullptr), com::E_POINTER);
    // A folder is no application.
    com::IDispatch* folder = static_cast<om::MAPIFolder*>(&Inbox());
    // A folder passes as an IDispatch but not as the application, so the query fails with
    // E_NOINTERFACE.
    EXPECT_EQ(addin->OnConnection(folder, om::ext_cm_Startup, nullptr, nullptr), com::E_NOINTERFACE);
    EXPECT_EQ(App().Connections(), 0);
    // The engine was bound all the same, and its settings are saved at disconnection.
    WriteSetting(platform::kSectionOutlook, "Active", "garbage");
    EXPECT_EQ(addin->OnDisconnection(om::ext_dm_HostShutdown, nullptr), com::S_OK);
    // The "garbage" written just before is replaced by "1", which shows the disconnection wrote
    // the settings out.
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "1");
}

TEST_F(AbiTest, TheOptionsControlGivesItsPageItsDispatchInterfaceItsWindowAndItsEventsAsOneObject) {
    TComPtr<com::IUnknown> control = NewOptionsControl();
    ASSERT_TRUE(control);
    TComPtr<om::PropertyPage> page = com::QueryAs<om::PropertyPage>(control.Get());
    TComPtr<com::IDispatch> dispatch = com::QueryAs<com::IDispatch>(control.Get());
    TComPtr<com::IUnknown> dual;
    // The form's dual interface is asked for by its ID.
    ASSERT_EQ(control->QueryInterface(outlook::kIfrmTessaryOptionsId, dual.PutVoid()), com::S_OK);
    TComPtr<om::IOleWindow> window = com::QueryAs<om::IOleWindow>(control.Get());
    TComPtr<com::IConnectionPointContainer> events = com::QueryAs<com::IConnectionPointContainer>(control.Get());
    ASSERT_TRUE(page && dispatch && window && events);
    for (com::IUnknown* from :
         std::initializer_list<com::IUnknown*>{page.Get(), dispatch.Get(), dual.Get(), window.Get(), events.Get()})
        EXPECT_EQ(com::QueryAs<com::IUnknown>(from).Get(), control.Get());
    void* object = nullptr;
    // The options control answers neither the local-filters form's interface nor the add-in's own.
    EXPECT_EQ(control->QueryInterface(outlook::kIFrmTessaryLocalFiltersId, &object), com::E_NOINTERFACE);
    EXPECT_EQ(control->QueryInterface(outlook::ITessary::IID, &object), com::E_NOINTERFACE);

    // Every change is applied as it is made: the page sets no help, is never dirty and Apply does nothing.
    com::BSTR helpFile = nullptr;
    // helpContext starts at 77 so the check shows that GetPageInfo leaves it unwritten.
    int32_t helpContext = 77;
    EXPECT_EQ(page->GetPageInfo(&helpFile, &helpContext), com::S_OK);
    EXPECT_EQ(helpFile, nullptr);
    EXPECT_EQ(helpContext, 77);
    // dirty starts true, so a false result must have been written by GetDirty.
    com::VARIANT_BOOL dirty = com::VARIANT_TRUE;
    EXPECT_EQ(page->GetDirty(&dirty), com::S_OK);
    EXPECT_EQ(dirty, com::VARIANT_FALSE);
    EXPECT_EQ(page->Apply(), com::S_OK);
    // The live control still holds the library.
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);

    QWidget* form = FormOf(control.Get());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->objectName(), "frmTessaryOptions");
    // QPointer turns null when the form is destroyed; it shows that the form goes with the last
    // reference to the control.
    QPointer<QWidget> watched(form);
    page.Reset();
    dispatch.Reset();
    dual.Reset();
    window.Reset();
    events.Reset();
    control.Reset();
    // The control took its form with it.
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_OK);
}

TEST_F(AbiTest, InvokeReadsAndWritesTheFormsPropertiesByDispid) {
    TComPtr<com::IUnknown> control = NewOptionsControl();
    TComPtr<com::IDispatch> form = com::QueryAs<com::IDispatch>(control.Get());
    ASSERT_TRUE(form);
    struct TCase {
        com::DISPID Id;
        std::string Before;
        com::VARIANT Written;
        std::string After;
    };
    // Each case reads the property's default, writes a new value and reads it back. The trailing
    // comments name the form property each DISPID stands for. The Color default 0x8000000F is cast
    // to int32_t because a VT_I4 read prints it as a negative number.
    const TCase cases[] = {
        {2, "bool 0", Bool(true), "bool 1"},                                        // AutoScroll
        {3, "bool 0", Bool(true), "bool 1"},                                        // AutoSize
        {4, "int 1", com::BorrowedVariant(3), "int 3"},                             // AxBorderStyle afbRaised
        {-518, "text Varnok: Options", com::BorrowedVariant("Page"), "text Page"},  // Caption
        {-501, "int " + std::to_string(static_cast<int32_t>(0x8000000Fu)), com::BorrowedVariant(0x00FF0000),
         "int 16711680"},                                                      // Color
        {5, "bool 0", Bool(true), "bool 1"},                                   // KeyPreview
        {7, "int 1", com::BorrowedVariant(2), "int 2"},                        // PrintScale
        {8, "bool 1", Bool(false), "bool 0"},                                  // Scaled
        {10, "bool 0", Bool(true), "bool 1"},                                  // DropTarget
        {11, "text ", com::BorrowedVariant("varnok.hlp"), "text varnok.hlp"},  // HelpFile
        {12, "bool 0", Bool(true), "bool 1"},                                  // DoubleBuffered
        {-514, "bool 1", Bool(false), "bool 0"},                               // Enabled
        {15, "short 0", Short(-21), "short -21"},                              // Cursor crHandPoint
        {16, "int 1", com::BorrowedVariant(0), "int 0"},                       // HelpType
        {17, "text ", com::BorrowedVariant("options"), "text options"},        // HelpKeyword
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Get(form.Get(), c.Id), c.Before) << c.Id;
        EXPECT_EQ(Put(form.Get(), c.Id, c.Written), com::S_OK) << c.Id;
        EXPECT_EQ(Get(form.Get(), c.Id), c.After) << c.Id;
    }
    // These three members are read-only; two of them are refused as writes further down.
    EXPECT_EQ(Get(form.Get(), 9), "bool 0");   // Active
    EXPECT_EQ(Get(form.Get(), 13), "bool 0");  // AlignDisabled
    EXPECT_EQ(Get(form.Get(), 14), "int 0");   // VisibleDockClientCount
    // The font is written as comma-separated text beginning with the family and point size; only
    // the first 13 characters of the read are compared.
    EXPECT_EQ(Put(form.Get(), -512, com::BorrowedVariant("Serif,12,-1,5,400,0,0,0,0,0,0,0,0,0,0,1")), com::S_OK);
    EXPECT_EQ(Get(form.Get(), -512).substr(0, 13), "text Serif,12");

    // The writes reached the form itself.
    QWidget* shown = FormOf(control.Get());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), "Page");
    EXPECT_FALSE(shown->isEnabled());
    EXPECT_EQ(shown->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(shown->font().pointSize(), 12);
    // 0x00FF0000 was written above and shows as QColor(0, 0, 255): the lowest byte is red, the
    // next green and the third blue.
    EXPECT_EQ(shown->palette().color(QPalette::Window), QColor(0, 0, 255));
    // Writing false to DISPID 1 hides the form that is shown, and a read gives false back.
    EXPECT_EQ(Put(form.Get(), 1, Bool(false)), com::S_OK);
    EXPECT_TRUE(shown->isHidden());
    EXPECT_EQ(Get(form.Get(), 1), "bool 0");

    // Read-only members, other types, unknown members, argument counts and values out of range.
    EXPECT_EQ(Put(form.Get(), 9, Bool(true)), com::DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Put(form.Get(), 14, com::BorrowedVariant(1)), com::DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Put(form.Get(), -518, com::BorrowedVariant(1)), com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Put(form.Get(), 15, com::BorrowedVariant(-21)), com::DISP_E_TYPEMISMATCH);
    // 3 was accepted for AxBorderStyle but 9 is out of range, and the refused write leaves the
    // value at 3.
    EXPECT_EQ(Put(form.Get(), 4, com::BorrowedVariant(9)), com::E_INVALIDARG);
    EXPECT_EQ(Get(form.Get(), 4), "int 3");
    EXPECT_EQ(Put(form.Get(), 99, Bool(true)), com::DISP_E_MEMBERNOTFOUND);
    com::DISPPARAMS none{};
    // A read with no place for its result gives E_POINTER.
    EXPECT_EQ(form->Invoke(-518, &none, nullptr), com::E_POINTER);
    com::VARIANT two[] = {Bool(true), Bool(true)};
    com::DISPPARAMS twoArgs{two, 2};
    // Two arguments to a property write give a count error.
    EXPECT_EQ(form->Invoke(2, &twoArgs, nullptr), com::DISP_E_BADPARAMCOUNT);
}

TEST_F(AbiTest, TheFormsEventsReachTheSinksTheContainerAdvised) {
    TComPtr<com::IUnknown> control = NewOptionsControl();
    TComPtr<com::IConnectionPointContainer> container = com::QueryAs<com::IConnectionPointContainer>(control.Get());
    TComPtr<com::IConnectionPoint> point;
    // The options control offers no connection point for the local-filters form's events.
    EXPECT_EQ(container->FindConnectionPoint(outlook::kIFrmTessaryLocalFiltersEventsId, point.Put()),
              com::E_NOINTERFACE);
    ASSERT_EQ(container->FindConnectionPoint(outlook::kIfrmTessaryOptionsEventsId, point.Put()), com::S_OK);
    TComPtr<TFormEventSink> sink = com::MakeComObject<TFormEventSink>(outlook::kIfrmTessaryOptionsEventsId);
    TComPtr<TFormEventSink> leaving = com::MakeComObject<TFormEventSink>(outlook::kIfrmTessaryOptionsEventsId);
    TComPtr<TFormEventSink> deaf = com::MakeComObject<TFormEventSink>(om::ItemsEvents::IID);
    uint32_t cookie = 0;
    uint32_t leavingCookie = 0;
    ASSERT_EQ(point->Advise(static_cast<com::IDispatch*>(sink.Get()), &cookie), com::S_OK);
    ASSERT_EQ(point->Advise(static_cast<com::IDispatch*>(leaving.Get()), &leavingCookie), com::S_OK);
    // deaf answers to a different events ID, so the point cannot connect it.
    EXPECT_EQ(point->Advise(static_cast<com::IDispatch*>(deaf.Get()), &cookie), com::CONNECT_E_CANNOTCONNECT);

    // The form is made when the container first needs it, after the sinks were advised.
    QWidget* form = FormOf(control.Get());
    ASSERT_NE(form, nullptr);
    using TEvents = std::vector<std::pair<com::DISPID, int16_t>>;
    // Making the form inside FormOf gives exactly one event other than paints, DISPID 3, to the
    // advised sink.
    EXPECT_EQ(sink->EventsButPaint(), (TEvents{{3, 0}}));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
    // Waits up to five seconds until at least one paint has come, that is, until Events holds more
    // than the filtered list.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sink->Events.size() > sink->EventsButPaint().size(); }, 5000));

    // A click on the form itself, not on one of its controls; a double click.
    sink->Events.clear();
    QTest::mouseClick(form, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseDClick(form, Qt::LeftButton, {}, QPoint(4, form->height() - 4));
    TEvents clicks = sink->EventsButPaint();
    // A single click gives DISPID 2, and the double click may add more, hence at least one. The
    // double click gives DISPID 5 exactly once.
    EXPECT_GE(std::count(clicks.begin(), clicks.end(), std::pair<com::DISPID, int16_t>{2, 0}), 1);
    EXPECT_EQ(std::count(clicks.begin(), clicks.end(), std::pair<com::DISPID, int16_t>{5, 0}), 1);
    sink->Events.clear();
    // A click on the checkbox, a child control, gives no DISPID 2 event to the sink.
    QTest::mouseClick(form->findChild<QWidget*>("cbxUseTessory"), Qt::LeftButton);
    for (const auto& event : sink->EventsButPaint()) EXPECT_NE(event.first, 2);

    // The focus coming into the form activates it, leaving it deactivates it.
    QLineEdit elsewhere;
    elsewhere.show();
    // Another window takes activation and focus first, so the form's activation that follows is a
    // change the form sees.
    QApplication::setActiveWindow(&elsewhere);
    elsewhere.setFocus();
    sink->Events.clear();
    // The second tab is chosen before the edit gets focus.
    form->findChild<QTabBar*>("TabControl1")->setCurrentIndex(1);
    auto* edit = form->findChild<QLineEdit*>("edtAddWhiteList");
    QApplication::setActiveWindow(form);
    edit->setFocus();
    // Focus coming in gives DISPID 1, and focus leaving gives DISPID 7.
    EXPECT_EQ(sink->EventsButPaint(), (TEvents{{1, 0}}));
    QApplication::setActiveWindow(&elsewhere);
    elsewhere.setFocus();
    EXPECT_EQ(sink->EventsButPaint(), (TEvents{{1, 0}, {7, 0}}));

    // Keys typed in a control reach the sinks first only with KeyPreview, which also takes their answer.
    QApplication::setActiveWindow(form);
    edit->setFocus();
    sink->Events.clear();
    QTest::keyClicks(edit, "ab");
    EXPECT_EQ(sink->EventsButPaint(), TEvents{});
    // DISPID 5 written true turns on KeyPreview, as in the property table above.
    EXPECT_EQ(Put(com::QueryAs<com::IDispatch>(control.Get()).Get(), 5, Bool(true)), com::S_OK);
    // 'd' becomes 'D', 'x' becomes 0, which drops the key, and every other key passes. Typing
    // "cdx" after "ab" so leaves "abcD".
    sink->KeyAnswer = [](int16_t key) -> int16_t { return key == 'd' ? 'D' : key == 'x' ? 0 : key; };
    leaving->Events.clear();
    QTest::keyClicks(edit, "cdx");
    EXPECT_EQ(edit->text(), "abcD");
    EXPECT_EQ(sink->EventsButPaint(), (TEvents{{11, 'c'}, {11, 'd'}, {11, 'x'}}));
    // The sinks are called in turn, each with the key as the one before left it.
    EXPECT_EQ(leaving->EventsButPaint(), (TEvents{{11, 'c'}, {11, 'D'}, {11, 0}}));

    // A sink that unadvised hears nothing more; the rest hear the form go with the control.
    EXPECT_EQ(point->Unadvise(leavingCookie), com::S_OK);
    EXPECT_EQ(point->Unadvise(leavingCookie), com::CONNECT_E_NOCONNECTION);
    leaving->Events.clear();
    sink->Events.clear();
    point.Reset();
    container.Reset();
    control.Reset();
    // Releasing the control, the last reference, destroys the form and sends DISPID 6 to the sink
    // still advised.
    EXPECT_EQ(sink->EventsButPaint(), (TEvents{{6, 0}}));
    EXPECT_TRUE(leaving->Events.empty());
}

}  // namespace
}  // namespace outlooktest
