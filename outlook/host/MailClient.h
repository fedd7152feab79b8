#pragma once
// The simulated mail client: the application of HostModel.h and the add-ins it loads from their
// registration, as the mail client does at start-up (see outlook/model/Extensibility.h), connects,
// and disconnects and unloads when it ends. This is what the tests drive; the host program puts windows on
// top of it.
//
// Thread-safety: none; the mail client's one thread.

#include <memory>
#include <string>
#include <vector>

#include "outlook/host/HostModel.h"
#include "outlook/model/Extensibility.h"
#include "platform/Loader.h"

namespace outlook::host {

// One add-in's entry in the registry.
struct TRegisteredAddin {
    std::string ProgId;
    std::string FriendlyName;
    std::string FileName;
    uint32_t LoadBehavior = 0;
};

// The add-ins registered under the Addins key, in the order of the registry file.
std::vector<TRegisteredAddin> RegisteredAddins();

// What regsvr32 does: loads the in-process server at `path` and calls its DllRegisterServer, or with
// `unregister` its DllUnregisterServer, and answers that call's result; CLASS_E_CLASSNOTAVAILABLE when the
// library cannot be loaded or lacks the entry point.
com::HRESULT RegisterServerLibrary(const std::string& path, bool unregister);

// The library that serves a class, as the class's registration names it.
struct TServerLibrary {
    std::string Path;                             // from InprocServer32; empty when the registration is missing
    std::unique_ptr<platform::TLibrary> Library;  // null when it is not loaded
};

// Makes an object of the class that the ProgID `progId` names, as the mail client makes its add-ins and the
// controls of its options dialog: HKEY_CLASSES_ROOT\<ProgID>\CLSID gives the class id, CLSID\<class
// id>\InprocServer32 the library, which is loaded into `server`; its DllGetClassObject gives the class
// factory, which makes the object asked for `iid` in `object`. CLASS_E_CLASSNOTAVAILABLE when the
// registration, the library or its entry point is missing (no library is kept then), else what the factory
// answers. The library must stay loaded while the object lives.
com::HRESULT CreateRegisteredObject(const std::string& progId, const com::GUID& iid, TServerLibrary& server,
                                    void** object);

class TMailClient {
public:
    // One add-in that the mail client tried to connect.
    struct TAddin {
        TRegisteredAddin Registration;
        std::string LibraryPath;  // from the class id's InprocServer32
        std::unique_ptr<platform::TLibrary> Library;
        TRef<om::IDTExtensibility2> Object;   // null once released, or when it could not be made
        com::HRESULT Connection = com::S_OK;  // what loading and OnConnection answered
        // What DllCanUnloadNow answered when the mail client let go of the object; unless S_OK the library
        // stays loaded until the mail client goes.
        com::HRESULT CanUnload = com::S_FALSE;
        bool Connected() const { return Object && com::Succeeded(Connection); }
    };

    TMailClient();
    // Ends the mail client when Start ran and Shutdown did not.
    ~TMailClient();
    TMailClient(const TMailClient&) = delete;
    TMailClient& operator=(const TMailClient&) = delete;

    THostApplication& Application() { return *FApplication; }
    THostFolder& Inbox() { return FApplication->Inbox(); }

    // Loads and connects every registered add-in set to load at start-up (OnConnection with
    // ext_cm_Startup), then calls OnStartupComplete on each connected one and fires Startup. An add-in whose
    // library, class or connection fails is released and its library unloaded.
    void Start();
    // Fires Quit, then on each connected add-in OnBeginShutdown and OnDisconnection (ext_dm_HostShutdown),
    // releases it and unloads its library when DllCanUnloadNow allows.
    void Shutdown();
    const std::vector<TAddin>& Addins() const { return FAddins; }

private:
    TAddin Load(const TRegisteredAddin& registration);
    // Lets go of the add-in object, and of its library when DllCanUnloadNow allows.
    static void Release(TAddin& addin);

    // Declared first so that they go last: the application lets go of every add-in sink before a library
    // is unloaded.
    std::vector<TAddin> FAddins;
    TRef<THostApplication> FApplication;
    bool FRunning = false;
};

}  // namespace outlook::host
