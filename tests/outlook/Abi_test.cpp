// The add-in library's binary interface from outside: loaded by file name, its class factory, its object's
// interfaces, Invoke by DISPID and the library's unloading.

#include <algorithm>

#include "AddinFixture.h"
#include "outlook/model/Extensibility.h"
#include "platform/Settings.h"

namespace outlooktest {
namespace {

using com::TComPtr;

class AbiTest : public TAddinTest {
protected:
    TComPtr<com::IClassFactory> Factory() {
        TComPtr<com::IClassFactory> factory;
        EXPECT_EQ(FLibrary->DllGetClassObject(outlook::kTessaryClassId, com::IClassFactory::IID, factory.PutVoid()),
                  com::S_OK);
        return factory;
    }
    TComPtr<om::IDTExtensibility2> NewAddin() {
        TComPtr<om::IDTExtensibility2> addin;
        EXPECT_EQ(Factory()->CreateInstance(nullptr, om::IDTExtensibility2::IID, addin.PutVoid()), com::S_OK);
        return addin;
    }
    com::IDispatch* Application() { return static_cast<om::Application*>(&App()); }
};

TEST_F(AbiTest, OnlyTheAddinClassIsServedAndItsFactoryMakesOneObjectWithFourInterfaces) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(FLibrary->DllGetClassObject(com::MakeGuid("{00000000-0000-0000-0000-0000000000AA}"),
                                          com::IClassFactory::IID, &object),
              com::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    // The two controls are registered, but this library makes no objects of theirs.
    for (const com::GUID& control : {outlook::kFrmTessaryOptionsClassId, outlook::kFrmTessaryLocalFiltersClassId})
        EXPECT_EQ(FLibrary->DllGetClassObject(control, com::IClassFactory::IID, &object),
                  com::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(FLibrary->DllGetClassObject(outlook::kTessaryClassId, com::IDispatch::IID, &object), com::E_NOINTERFACE);

    TComPtr<com::IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    TComPtr<com::IUnknown> outer = com::QueryAs<com::IUnknown>(factory.Get());
    EXPECT_EQ(factory->CreateInstance(outer.Get(), com::IUnknown::IID, &object), com::CLASS_E_NOAGGREGATION);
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
    EXPECT_EQ(identity->QueryInterface(om::MailItem::IID, &object), com::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(identity->QueryInterface(com::IUnknown::IID, nullptr), com::E_POINTER);
}

TEST_F(AbiTest, TheLibraryMayGoOnlyWhenNoObjectAndNoLockHoldsIt) {
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_OK);
    TComPtr<com::IClassFactory> factory = Factory();
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);
    TComPtr<om::IDTExtensibility2> addin;
    ASSERT_EQ(factory->CreateInstance(nullptr, om::IDTExtensibility2::IID, addin.PutVoid()), com::S_OK);
    factory->LockServer(1);
    factory.Reset();
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);

    // A connected object holds sinks of its own; all go with it.
    ASSERT_EQ(addin->OnConnection(Application(), om::ext_cm_Startup, nullptr, nullptr), com::S_OK);
    ASSERT_EQ(addin->OnDisconnection(om::ext_dm_HostShutdown, nullptr), com::S_OK);
    addin.Reset();
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_FALSE);  // still locked
    Factory()->LockServer(0);
    EXPECT_EQ(FLibrary->DllCanUnloadNow(), com::S_OK);
}

TEST_F(AbiTest, InvokeReachesTheMembersOfIDTExtensibility2ByDispid) {
    TComPtr<com::IDispatch> addin = com::QueryAs<com::IDispatch>(NewAddin().Get());
    ASSERT_TRUE(addin);
    // Arguments in declared order: the application, the connect mode, the add-in instance, the custom array.
    std::vector<com::VARIANT> connect = {com::BorrowedVariant(Application()), com::BorrowedVariant(om::ext_cm_Startup),
                                         com::VARIANT{}, com::VARIANT{}};
    std::reverse(connect.begin(), connect.end());
    com::DISPPARAMS connectParams{connect.data(), static_cast<uint32_t>(connect.size())};
    ASSERT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnConnection, &connectParams, nullptr), com::S_OK);
    EXPECT_EQ(App().Connections(), 1);
    EXPECT_EQ(Inbox().Contents().Connections(), 1);

    com::DISPPARAMS none{};
    for (com::DISPID member : {om::IDTExtensibility2::DispOnAddInsUpdate, om::IDTExtensibility2::DispOnStartupComplete,
                               om::IDTExtensibility2::DispOnBeginShutdown})
        EXPECT_EQ(addin->Invoke(member, &none, nullptr), com::S_OK) << member;
    EXPECT_EQ(addin->Invoke(6, &none, nullptr), com::DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &none, nullptr), com::DISP_E_BADPARAMCOUNT);
    com::VARIANT text = com::BorrowedVariant("0");
    com::DISPPARAMS wrongType{&text, 1};
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &wrongType, nullptr), com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(App().Connections(), 1);

    com::VARIANT mode = com::BorrowedVariant(om::ext_dm_HostShutdown);
    com::DISPPARAMS disconnect{&mode, 1};
    EXPECT_EQ(addin->Invoke(om::IDTExtensibility2::DispOnDisconnection, &disconnect, nullptr), com::S_OK);
    EXPECT_EQ(App().Connections(), 0);
    EXPECT_EQ(Inbox().Contents().Connections(), 0);
}

TEST_F(AbiTest, AnApplicationThatIsNoneFailsTheConnectionAfterTheEngineIsBound) {
    TComPtr<om::IDTExtensibility2> addin = NewAddin();
    EXPECT_EQ(addin->OnConnection(nullptr, om::ext_cm_Startup, nullptr, nullptr), com::E_POINTER);
    // A folder is no application.
    com::IDispatch* folder = static_cast<om::MAPIFolder*>(&Inbox());
    EXPECT_EQ(addin->OnConnection(folder, om::ext_cm_Startup, nullptr, nullptr), com::E_NOINTERFACE);
    EXPECT_EQ(App().Connections(), 0);
    // The engine was bound all the same, and its settings are saved at disconnection.
    WriteSetting(platform::kSectionOutlook, "Active", "garbage");
    EXPECT_EQ(addin->OnDisconnection(om::ext_dm_HostShutdown, nullptr), com::S_OK);
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "1");
}

}  // namespace
}  // namespace outlooktest
