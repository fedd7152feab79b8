#pragma once
// The classes that the add-in library serves, their class factory, and their registration in the registry
// files (HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes in system.reg):
//
//   CLSID\{class id}                 @ = description
//     InprocServer32                 @ = the library's real path, "ThreadingModel" = "Apartment"
//     ProgID, TypeLib, Version       @ = the ProgID, the type library's GUID, "1.0"
//     Control, ToolboxBitmap32, MiscStatus   (controls only: the key; "<path>,<bitmap>"; the status)
//   <ProgID>                         @ = description, and its CLSID key naming the class id
//   TypeLib\{GUID}\1.0               @ = help text, "Name" = the library's name, and below it
//     409\linux, HELPDIR, FLAGS      the library's path, its folder, "0"
//     Types\NN                       one key per entry in order: @ = name, "Kind", "GUID", "HelpString",
//                                    "Base", and below it Members with one value per member in slot order
//   HKEY_LOCAL_MACHINE\Software\Microsoft\Office\Outlook\Addins\TessaryOutlook.Tessary
//                                    "FriendlyName", "FileName", "LoadBehavior" (dword 3)
//
// Thread-safety: the registry files lock themselves; the factory is apartment-threaded.

#include <string>
#include <string_view>

#include "outlook/com/Com.h"

namespace outlook {

// One class of the library.
struct TServedClass {
    com::GUID ClassId;
    std::string_view ProgId;
    std::string_view Description;
    bool Control;         // an ActiveX control
    int ToolboxBitmap;    // controls: the picture's number
    uint32_t MiscStatus;  // controls: the status bits
    // Makes a new object.
    com::TComPtr<com::IUnknown> (*Create)();
};

// DllGetClassObject: the factory of the class `classId`, asked for `iid`. CLASS_E_CLASSNOTAVAILABLE for a
// class that the library does not serve.
com::HRESULT GetClassObject(const com::GUID& classId, const com::GUID& iid, void** object);
// DllCanUnloadNow: S_OK when no object of the library is alive, no LockServer holds it and no rule or reply is
// on its way in the background; S_FALSE else.
com::HRESULT CanUnloadNow();
// DllRegisterServer: the type library, each class, then the Addins key. SELFREG_E_TYPELIB or SELFREG_E_CLASS
// when the registry cannot be written; a failure to write the Addins key is silent.
com::HRESULT RegisterServer();
// DllUnregisterServer: removes what RegisterServer writes; keys that are missing already are no failure. A
// key that cannot be removed stops nothing: the others, the Addins key among them, are removed all the same,
// and the answer is the first failure's code (SELFREG_E_CLASS for a class or the Addins key, SELFREG_E_TYPELIB
// for the type library).
com::HRESULT UnregisterServer();

// The library's own file, as the dynamic loader resolved it, with every link followed.
std::string LibraryPath();

}  // namespace outlook
