#pragma once
// The boundary of the mail-client add-in library (libTessaryOutlook.so): the four entry points of a COM
// in-process server, and the identifiers of the classes, interfaces and type library it serves. Whoever
// loads the library includes this header and nothing else of the add-in.
//
// Calling order: load the library with the platform loader (which runs LibraryStartup), then call the
// entry points; every one catches whatever fails inside and answers an HRESULT. DllRegisterServer writes
// the classes, the type library and the mail client's Addins key in the registry files; DllUnregisterServer
// removes them. DllGetClassObject gives the class factory of a served class; its objects keep the library
// in use until the last is released (DllCanUnloadNow then answers S_OK).

#include <cstdint>

#include "outlook/com/Com.h"

namespace outlook {

inline constexpr const char* kAddinFileName = "libTessaryOutlook.so";

// The type library TessaryOutlook 1.0, and the ProgIDs that its name and the coclass names make.
inline constexpr com::GUID kTypeLibraryId = com::MakeGuid("{D711B194-474C-4FD7-BEA3-E372BF461F46}");
inline constexpr const char* kTypeLibraryName = "TessaryOutlook";

// The add-in object.
inline constexpr com::GUID kTessaryClassId = com::MakeGuid("{2E396C92-4C53-4F53-9840-D7940D1A5A01}");
inline constexpr const char* kTessaryProgId = "TessaryOutlook.Tessary";
// The options page control and the local filters control.
inline constexpr com::GUID kFrmTessaryOptionsClassId = com::MakeGuid("{55EED373-E11E-4B1A-B35E-2520553263EF}");
inline constexpr const char* kFrmTessaryOptionsProgId = "TessaryOutlook.frmTessaryOptions";
inline constexpr com::GUID kFrmTessaryLocalFiltersClassId = com::MakeGuid("{EC79E5C7-B080-4DE3-831F-DF06CA86287C}");
inline constexpr const char* kFrmTessaryLocalFiltersProgId = "TessaryOutlook.FrmTessaryLocalFilters";
// The controls' dispatch interfaces, whose properties are read and written by DISPID through Invoke, and the
// event interfaces that their connection points fire.
inline constexpr com::GUID kIfrmTessaryOptionsId = com::MakeGuid("{488F6920-F222-4ADF-BF1B-34A20A5CFD0D}");
inline constexpr com::GUID kIfrmTessaryOptionsEventsId = com::MakeGuid("{DDE74DC2-9493-4A84-ACDC-DEBF1924B2B8}");
inline constexpr com::GUID kIFrmTessaryLocalFiltersId = com::MakeGuid("{F83BB1DD-496E-472B-9434-D20A341B99AB}");
inline constexpr com::GUID kIFrmTessaryLocalFiltersEventsId = com::MakeGuid("{A8D0411B-78EA-49AE-B6FE-1D81BA396DE3}");

// The add-in object's own interface, which has no members; the object also gives IDTExtensibility2.
struct ITessary : com::IUnknown {
    static constexpr com::GUID IID = com::MakeGuid("{18CDF3F3-7E6F-4C8D-8B5E-56C3326DF642}");

protected:
    ~ITessary() = default;
};

}  // namespace outlook

#ifdef VARNOK_OUTLOOK_BUILD
VARNOK_COM_EXPORT com::HRESULT DllGetClassObject(const com::GUID& classId, const com::GUID& iid, void** object);
VARNOK_COM_EXPORT com::HRESULT DllCanUnloadNow();
VARNOK_COM_EXPORT com::HRESULT DllRegisterServer();
VARNOK_COM_EXPORT com::HRESULT DllUnregisterServer();
VARNOK_COM_EXPORT int32_t LibraryStartup();
VARNOK_COM_EXPORT void LibraryShutdown();
#endif
