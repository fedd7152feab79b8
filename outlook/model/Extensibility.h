#pragma once
// How the mail client finds, connects and disconnects its add-ins.
//
// An add-in registers itself under HKEY_LOCAL_MACHINE\<kAddinsKey>\<its ProgID> with "FriendlyName",
// "FileName" and "LoadBehavior". At start-up the mail client connects every add-in whose LoadBehavior has
// both bits of kLoadAtStartup: it follows the ProgID to the class id (HKEY_CLASSES_ROOT\<ProgID>\CLSID), the
// class id to the library (CLSID\<class id>\InprocServer32), loads the library, asks DllGetClassObject for
// the class factory and makes the add-in object, which gives IDTExtensibility2.

#include <cstdint>
#include <string_view>

#include "outlook/com/Automation.h"

namespace om {

inline constexpr std::string_view kAddinsKey = "Software\\Microsoft\\Office\\Outlook\\Addins";
// LoadBehavior: connected (1) and load at start-up (2).
inline constexpr uint32_t kLoadAtStartup = 3;

// The custom arrays of IDTExtensibility2 are passed through and never read here.
struct SAFEARRAY;

// OnConnection's ConnectMode: connected while the mail client starts.
inline constexpr int32_t ext_cm_Startup = 1;
// OnDisconnection's RemoveMode: disconnected because the mail client ends.
inline constexpr int32_t ext_dm_HostShutdown = 0;

// The interface of an add-in object. Its members are also reached through Invoke by the DISPIDs below, with
// the arguments of the method in order.
struct IDTExtensibility2 : com::IDispatch {
    static constexpr com::GUID IID = com::MakeGuid("{B65AD801-ABAF-11D0-BB8B-00A0C90F2744}");
    static constexpr com::DISPID DispOnConnection = 1;
    static constexpr com::DISPID DispOnDisconnection = 2;
    static constexpr com::DISPID DispOnAddInsUpdate = 3;
    static constexpr com::DISPID DispOnStartupComplete = 4;
    static constexpr com::DISPID DispOnBeginShutdown = 5;

    virtual com::HRESULT OnConnection(com::IDispatch* application, int32_t connectMode, com::IDispatch* addInInst,
                                      SAFEARRAY** custom) = 0;
    virtual com::HRESULT OnDisconnection(int32_t removeMode, SAFEARRAY** custom) = 0;
    virtual com::HRESULT OnAddInsUpdate(SAFEARRAY** custom) = 0;
    virtual com::HRESULT OnStartupComplete(SAFEARRAY** custom) = 0;
    virtual com::HRESULT OnBeginShutdown(SAFEARRAY** custom) = 0;

protected:
    ~IDTExtensibility2() = default;
};

}  // namespace om
