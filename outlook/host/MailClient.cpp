/*
 * Finds an in-process COM server through the registry, loads it and makes an object through its
 * class factory, and builds the mail client's add-in lifecycle on that. RegisteredAddins scans the
 * LocalMachine registry file for sections under the Addins key and reads each ProgID's values.
 * Start passes the entries with both start-up bits to Load, which calls CreateRegisteredObject and
 * then OnConnection. Shutdown fires Quit, disconnects each connected add-in and hands it to
 * Release, which drops the object before asking DllCanUnloadNow whether the library may go.
 * FRunning makes repeated Start or Shutdown calls return at once.
 */
#include "outlook/host/MailClient.h"

#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace outlook::host {

namespace {

using platform::TRegistry;
using platform::TRootKey;

// The class id that a ProgID names, and the library that serves that class.
struct TServer {
    com::GUID ClassId;
    std::string LibraryPath;
};

// Two hops under ClassesRoot: the default value of the ProgID's CLSID key, then the default value
// of that class id's InprocServer32 key. A missing key, an unparsable id or an empty path gives
// nullopt.
std::optional<TServer> FindServer(const std::string& progId) {
    TRegistry classes(TRootKey::ClassesRoot);
    if (!classes.OpenKeyReadOnly(progId + "\\CLSID")) return std::nullopt;
    std::optional<std::string> classIdText = classes.ReadString("");
    std::optional<com::GUID> classId = classIdText ? com::ParseGuid(*classIdText) : std::nullopt;
    // The key name uses the class id text as stored, not a text rebuilt from the parsed GUID.
    if (!classId || !classes.OpenKeyReadOnly("CLSID\\" + *classIdText + "\\InprocServer32")) return std::nullopt;
    std::optional<std::string> path = classes.ReadString("");
    if (!path || path->empty()) return std::nullopt;
    return TServer{*classId, *path};
}

}  // namespace

com::HRESULT CreateRegisteredObject(const std::string& progId, const com::GUID& iid, TServerLibrary& server,
                                    void** object) {
    // Cleared first so that the early failures below leave *object null.
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    std::optional<TServer> found = FindServer(progId);
    if (!found) return com::CLASS_E_CLASSNOTAVAILABLE;
    // Path is set before the load, so the caller sees which library was tried even when loading
    // fails.
    server.Path = found->LibraryPath;
    server.Library = platform::TLibrary::Load(found->LibraryPath);
    com::TDllGetClassObject getClassObject = nullptr;
    if (server.Library == nullptr || !server.Library->Bind("DllGetClassObject", getClassObject)) {
        // A library without DllGetClassObject is dropped, so none is kept on this failure.
        server.Library.reset();
        return com::CLASS_E_CLASSNOTAVAILABLE;
    }
    return com::Guarded([&] {
        TRef<com::IClassFactory> factory;
        com::Check(getClassObject(found->ClassId, com::IClassFactory::IID, factory.PutVoid()));
        com::Check(factory->CreateInstance(nullptr, iid, object));
    });
}

std::vector<TRegisteredAddin> RegisteredAddins() {
    // Sections come from parsing the LocalMachine registry file, which keeps the file's order; a
    // missing file is parsed as empty text.
    const std::string prefix = "HKEY_LOCAL_MACHINE\\" + std::string(om::kAddinsKey) + "\\";
    platform::TRegFile file = platform::TRegFile::Parse(
        platform::ReadWholeFile(platform::RegistryFilePath(TRootKey::LocalMachine)).value_or(""));
    std::vector<TRegisteredAddin> addins;
    for (const platform::TRegSection& section : file.Sections) {
        if (!platform::StartsWithNoCase(section.Path, prefix)) continue;
        std::string progId = section.Path.substr(prefix.size());
        // Example: a section "HKEY_LOCAL_MACHINE\<kAddinsKey>\My.Addin\Sub" gives "My.Addin", so
        // an add-in's subkey sections map to its own ProgID.
        progId = progId.substr(0, progId.find('\\'));
        bool known = false;
        // A linear scan, letter case ignored, so each ProgID appears once, at its first section.
        for (const TRegisteredAddin& addin : addins) known = known || platform::EqualsNoCase(addin.ProgId, progId);
        if (progId.empty() || known) continue;

        TRegisteredAddin addin{progId, {}, {}, 0};
        TRegistry key(TRootKey::LocalMachine);
        // Values are read through the registry API rather than the parsed section; a missing value
        // becomes empty text, and a missing LoadBehavior becomes 0, which Start skips.
        if (key.OpenKeyReadOnly(std::string(om::kAddinsKey) + "\\" + progId)) {
            addin.FriendlyName = key.ReadString("FriendlyName").value_or("");
            addin.FileName = key.ReadString("FileName").value_or("");
            addin.LoadBehavior = key.ReadDword("LoadBehavior").value_or(0);
        }
        addins.push_back(std::move(addin));
    }
    return addins;
}

com::HRESULT RegisterServerLibrary(const std::string& path, bool unregister) {
    std::unique_ptr<platform::TLibrary> library = platform::TLibrary::Load(path);
    com::TDllRegisterServer entry = nullptr;
    if (library == nullptr || !library->Bind(unregister ? "DllUnregisterServer" : "DllRegisterServer", entry))
        return com::CLASS_E_CLASSNOTAVAILABLE;
    return entry();
}

TMailClient::TMailClient() : FApplication(com::MakeComObject<THostApplication>()) {}

TMailClient::~TMailClient() {
    if (FRunning) Shutdown();
}

TMailClient::TAddin TMailClient::Load(const TRegisteredAddin& registration) {
    TAddin addin;
    addin.Registration = registration;
    TServerLibrary server;
    // Connection first holds the creation result, then OnConnection's answer; a failure in either
    // leaves Connected false.
    addin.Connection =
        CreateRegisteredObject(registration.ProgId, om::IDTExtensibility2::IID, server, addin.Object.PutVoid());
    addin.LibraryPath = server.Path;
    // The library moves in even when creation failed, so Release can still ask it DllCanUnloadNow.
    addin.Library = std::move(server.Library);
    if (com::Succeeded(addin.Connection)) {
        addin.Connection =
            addin.Object->OnConnection(static_cast<IDispatch*>(static_cast<om::Application*>(FApplication.Get())),
                                       om::ext_cm_Startup, nullptr, nullptr);
    }
    // Release binds on the library, so it runs only when one was kept; a failed creation keeps
    // none.
    if (com::Failed(addin.Connection) && addin.Library != nullptr) Release(addin);
    return addin;
}

void TMailClient::Release(TAddin& addin) {
    // The object goes first, so DllCanUnloadNow is asked with this add-in's object already
    // released.
    addin.Object.Reset();
    com::TDllCanUnloadNow canUnloadNow = nullptr;
    // A library without DllCanUnloadNow counts as S_FALSE and stays loaded for as long as this
    // TAddin lives.
    addin.CanUnload = addin.Library->Bind("DllCanUnloadNow", canUnloadNow) ? canUnloadNow() : com::S_FALSE;
    if (addin.CanUnload == com::S_OK) addin.Library.reset();
}

void TMailClient::Start() {
    if (FRunning) return;
    FRunning = true;
    for (const TRegisteredAddin& registration : RegisteredAddins()) {
        // Both bits are needed: LoadBehavior 2 gives 2 & 3 = 2, not 3, so it is skipped.
        if ((registration.LoadBehavior & om::kLoadAtStartup) != om::kLoadAtStartup) continue;
        FAddins.push_back(Load(registration));
    }
    // Runs only after every start-up add-in has been loaded and connected.
    for (TAddin& addin : FAddins)
        if (addin.Connected()) addin.Object->OnStartupComplete(nullptr);
    FApplication->Fire(om::ApplicationEvents::Startup);
}

void TMailClient::Shutdown() {
    if (!FRunning) return;
    // Cleared first, so a second Shutdown or the destructor returns at once.
    FRunning = false;
    FApplication->Fire(om::ApplicationEvents::Quit);
    for (TAddin& addin : FAddins) {
        if (!addin.Connected()) continue;
        addin.Object->OnBeginShutdown(nullptr);
        addin.Object->OnDisconnection(om::ext_dm_HostShutdown, nullptr);
        // After this Object is null, so Connected is false for this add-in.
        Release(addin);
    }
}

}  // namespace outlook::host
