#pragma once
// The add-in library's state, one of each per loaded library: the data module of the bounce reply, the
// mail client's Extended MAPI functions, the engine binding (shared::EngineBinding) and the two module
// flags. The module is made when the library's start-up runs and freed at its last shut-down.
//
// Thread-safety: the mail client's one thread, like everything of the add-in.

#include <memory>

#include "outlook/model/Mapi.h"
#include "platform/Loader.h"
#include "shared/DmodNonVisual.h"

namespace outlook {

// The Extended MAPI functions that the add-in uses, from the mail client's libMAPI32.so.
struct TMapiFunctions {
    // Loads the library by name and binds the four functions by name; what is missing stays null.
    TMapiFunctions();
    std::unique_ptr<platform::TLibrary> Library;
    mapi::TMAPIInitialize MAPIInitialize = nullptr;
    mapi::TMAPIUninitialize MAPIUninitialize = nullptr;
    mapi::THrGetOneProp HrGetOneProp = nullptr;
    mapi::TMAPIFreeBuffer MAPIFreeBuffer = nullptr;
};

// The library-wide objects, made in this order when the library loads and freed in the reverse order.
struct TAddinModule {
    // Delivers the automatic bounce reply; it reads Main / DnsServerAddress when the library loads.
    shared::TdmNonVisual NonVisual;
    TMapiFunctions Mapi;
};

// The library's start-up and shut-down. Loads of one library count: the module is made, and the owner watch
// of the parented forms installed, at the first start-up; both go at the matching last shut-down, which first
// waits for the rules and replies still on their way. Start-up answers false when the module cannot be made.
bool StartModule();
void StopModule();
// The module; throws TComError(E_UNEXPECTED) outside start-up and shut-down.
TAddinModule& Module();

// New mail of the mail client's Inbox is filtered (mirrors Outlook / Active). False at load.
extern bool OutlookFilterOn;
// Junk found by the add-in is answered with the bounce reply (mirrors Main / AutoSendError). False at load.
extern bool AutoErrorReply;

// Hands the binding's copy of the settings record to the engine, which writes all six values; nothing when
// the engine is not bound.
void SaveEngineSettings();
// Writes the Boolean "Active" of the component `kind` (ckPop3 "Pop3", ckOutlook "Outlook", ckOutlookExpress
// "Outlook Express") into the settings key, creating key and section when missing; another kind writes
// nothing. Registry failures are ignored.
void WriteActiveFlag(int32_t kind, bool value);

}  // namespace outlook
