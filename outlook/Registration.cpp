/*
 * Serves the add-in's COM classes from this shared library and writes or removes their registry
 * entries. GetClassObject finds a row of kServedClasses by class id and hands out a TClassFactory
 * for it, whose CreateInstance calls the row's Create function. LockServer's count and the live
 * object count decide CanUnloadNow, together with two background queues. RegisterServer writes the
 * type library keys, then each class's CLSID and ProgID keys, then the mail client's add-in key,
 * all naming the path from LibraryPath; UnregisterServer deletes the same keys.
 */
#include "outlook/Registration.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "outlook/Addin.h"
#include "outlook/AddinModule.h"
#include "outlook/FormTessaryOptions.h"
#include "outlook/TessaryOutlookApi.h"
#include "outlook/TypeLibrary.h"
#include "outlook/com/ComObject.h"
#include "outlook/model/Extensibility.h"
#include "platform/Registry.h"
#include "shared/BackgroundQueue.h"

namespace outlook {

namespace {

using com::HRESULT;
using platform::TRegistry;
using platform::TRootKey;

constexpr std::string_view kThreadingModel = "Apartment";
constexpr std::string_view kFriendlyName = "Varnok for Outlook";
// The controls are simple frames that act like labels.
constexpr uint32_t kControlMiscStatus = 0x12000;
// The platform's name under a type library's locale key.
constexpr std::string_view kTypeLibraryPlatform = "linux";

// Each row gives class id, ProgID, description, whether it is a control, its toolbox bitmap index,
// its MiscStatus value and its factory function, as RegisterClass and TClassFactory read them.
const TServedClass kServedClasses[] = {
    {kTessaryClassId, kTessaryProgId, "Tessary", false, 0, 0, &TTessary::Create},
    {kFrmTessaryOptionsClassId, kFrmTessaryOptionsProgId, "frmTessaryOptions Control", true, 1, kControlMiscStatus,
     &CreateFrmTessaryOptions},
    {kFrmTessaryLocalFiltersClassId, kFrmTessaryLocalFiltersProgId, "FrmTessaryLocalFilters Control", true, 4,
     kControlMiscStatus, &CreateFrmTessaryLocalFilters},
};

// LockServer calls not yet matched.
int gServerLocks = 0;

class TClassFactory : public com::IClassFactory {
public:
    explicit TClassFactory(const TServedClass& served) : FServed(served) {}

    HRESULT CreateInstance(com::IUnknown* outer, const com::GUID& iid, void** object) override {
        if (object == nullptr) return com::E_POINTER;
        *object = nullptr;
        // Aggregation is refused, and *object stays null on every failure because it is cleared
        // first.
        if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
        return com::Guarded([&] {
            // The new instance is asked for `iid`; when it lacks that interface Check throws and
            // nothing is handed out.
            com::TComPtr<com::IUnknown> instance = FServed.Create();
            com::Check(instance->QueryInterface(iid, object));
        });
    }

    HRESULT LockServer(int32_t lock) override {
        // The count never drops below zero, so an unmatched unlock is ignored; CanUnloadNow
        // refuses while it is above zero.
        if (lock != 0)
            ++gServerLocks;
        else if (gServerLocks > 0)
            --gServerLocks;
        return com::S_OK;
    }

protected:
    ~TClassFactory() = default;
    void* FindInterface(const com::GUID& iid) { return com::Offer<com::IUnknown, com::IClassFactory>(this, iid); }

private:
    const TServedClass& FServed;
};

struct TValue {
    std::string_view Name;  // empty for the key's default value
    std::string Text;
};

// Creates `key` with its string values; false when anything is not written.
bool WriteKey(TRootKey root, const std::string& key, std::initializer_list<TValue> values) {
    TRegistry registry(root);
    if (!registry.OpenKey(key, true)) return false;
    // Writing stops at the first failed value; an empty list only creates the key, as for a
    // control's Control key.
    for (const TValue& value : values)
        if (!registry.WriteString(value.Name, value.Text)) return false;
    return true;
}

// Deletes `key` with everything below it; false when it is still there afterwards.
bool RemoveKey(TRootKey root, const std::string& key) {
    TRegistry registry(root);
    registry.DeleteKey(key);
    // Success is judged by absence afterwards, so a key that never existed counts as removed.
    return !registry.KeyExists(key);
}

std::string ClassKey(const TServedClass& served) { return "CLSID\\" + com::GuidToString(served.ClassId); }

std::string TypeLibraryKey() {
    const TTypeLibrary& library = TessaryTypeLibrary();
    // For example, major version 1 and minor version 0 give a key ending in "\1.0" under the
    // library's GUID.
    return "TypeLib\\" + com::GuidToString(library.Guid) + "\\" + std::to_string(library.MajorVersion) + "." +
           std::to_string(library.MinorVersion);
}

std::string Hex(uint32_t value) {
    char text[16];
    // Lowercase hex without a prefix: 1033 gives "409".
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The value of one member under Members: "<id> <text>", or the text alone for a coclass.
std::string MemberText(const TTypeInfo& entry, const TTypeMember& member) {
    // A coclass member's value is its text alone; otherwise id 3 with text "x" gives "3 x", and an
    // empty text gives "3".
    if (entry.Kind == TTypeKind::CoClass) return std::string(member.Text);
    std::string text = std::to_string(member.Id);
    if (!member.Text.empty()) text.append(" ").append(member.Text);
    return text;
}

bool RegisterTypeLibrary(const std::string& path) {
    const TTypeLibrary& library = TessaryTypeLibrary();
    const std::string key = TypeLibraryKey();
    // The folder keeps its final slash; a path with no slash makes rfind return npos, which plus
    // one is 0, so the folder is empty.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!WriteKey(TRootKey::ClassesRoot, key,
                  {{"", std::string(library.HelpString)}, {"Name", std::string(library.Name)}}) ||
        !WriteKey(TRootKey::ClassesRoot, key + "\\" + Hex(library.Lcid) + "\\" + std::string(kTypeLibraryPlatform),
                  {{"", path}}) ||
        !WriteKey(TRootKey::ClassesRoot, key + "\\FLAGS", {{"", "0"}}) ||
        !WriteKey(TRootKey::ClassesRoot, key + "\\HELPDIR", {{"", folder}}))
        return false;
    for (std::size_t i = 0; i < library.Entries.size(); ++i) {
        const TTypeInfo& entry = library.Entries[i];
        // Entries are numbered from 1 and padded to two digits: the first is "01", the tenth "10".
        const std::string number = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        const std::string entryKey = key + "\\Types\\" + number;
        if (!WriteKey(TRootKey::ClassesRoot, entryKey,
                      {{"", std::string(entry.Name)},
                       {"Kind", std::string(TypeKindName(entry.Kind))},
                       {"GUID", entry.Guid ? com::GuidToString(*entry.Guid) : std::string()},
                       {"HelpString", std::string(entry.HelpString)},
                       {"Base", std::string(entry.Base)}}))
            return false;
        TRegistry members(TRootKey::ClassesRoot);
        if (!members.OpenKey(entryKey + "\\Members", true)) return false;
        for (const TTypeMember& member : entry.Members)
            if (!members.WriteString(member.Name, MemberText(entry, member))) return false;
    }
    return true;
}

bool RegisterClass(const TServedClass& served, const std::string& path) {
    const std::string key = ClassKey(served);
    const std::string classId = com::GuidToString(served.ClassId);
    const std::string progId(served.ProgId);
    const std::string description(served.Description);
    // The && chain stops at the first key not written, leaving the keys before it in place.
    bool written = WriteKey(TRootKey::ClassesRoot, key, {{"", description}}) &&
                   WriteKey(TRootKey::ClassesRoot, key + "\\InprocServer32",
                            {{"", path}, {"ThreadingModel", std::string(kThreadingModel)}}) &&
                   WriteKey(TRootKey::ClassesRoot, key + "\\ProgID", {{"", progId}}) &&
                   WriteKey(TRootKey::ClassesRoot, key + "\\TypeLib", {{"", com::GuidToString(kTypeLibraryId)}}) &&
                   WriteKey(TRootKey::ClassesRoot, key + "\\Version", {{"", "1.0"}}) &&
                   WriteKey(TRootKey::ClassesRoot, progId, {{"", description}}) &&
                   WriteKey(TRootKey::ClassesRoot, progId + "\\CLSID", {{"", classId}});
    if (written && served.Control) {
        // The control keys are written only after all the common ones. The bitmap value is the
        // library path, a comma and the index, and MiscStatus is written in decimal, so 0x12000
        // becomes "73728".
        written = WriteKey(TRootKey::ClassesRoot, key + "\\Control", {}) &&
                  WriteKey(TRootKey::ClassesRoot, key + "\\ToolboxBitmap32",
                           {{"", path + "," + std::to_string(served.ToolboxBitmap)}}) &&
                  WriteKey(TRootKey::ClassesRoot, key + "\\MiscStatus", {{"", std::to_string(served.MiscStatus)}});
    }
    return written;
}

std::string AddinKey() { return std::string(om::kAddinsKey) + "\\" + kTessaryProgId; }

// The mail client's key for the add-in. Nothing is written when it cannot be opened, and that is no failure.
void RegisterAddinKey() {
    TRegistry registry(TRootKey::LocalMachine);
    // The three values are written one after another, and a failed write changes neither the
    // others nor RegisterServer's answer.
    if (!registry.OpenKey(AddinKey(), true)) return;
    registry.WriteString("FriendlyName", kFriendlyName);
    registry.WriteString("FileName", kAddinFileName);
    registry.WriteDword("LoadBehavior", om::kLoadAtStartup);
}

}  // namespace

HRESULT GetClassObject(const com::GUID& classId, const com::GUID& iid, void** object) {
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    for (const TServedClass& served : kServedClasses) {
        if (served.ClassId != classId) continue;
        return com::Guarded([&] {
            // Objects need the library's state, which its start-up makes.
            Module();
            com::TComPtr<TClassFactory> factory = com::MakeComObject<TClassFactory>(served);
            com::Check(factory->QueryInterface(iid, object));
        });
    }
    // Any class id not in kServedClasses ends here, with *object left null.
    return com::CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
    // Both background queues must be idle as well, so the library stays loaded while rule or reply
    // work is pending.
    const bool working = shared::RuleQueue().Busy() || shared::ReplyQueue().Busy();
    return com::LiveObjects() == 0 && gServerLocks == 0 && !working ? com::S_OK : com::S_FALSE;
}

HRESULT RegisterServer() {
    const std::string path = LibraryPath();
    // Without the library's own path nothing is written at all.
    if (path.empty()) return com::SELFREG_E_CLASS;
    if (!RegisterTypeLibrary(path)) return com::SELFREG_E_TYPELIB;
    // Classes are written in table order; the first that fails stops the loop, and the keys
    // already written stay.
    for (const TServedClass& served : kServedClasses)
        if (!RegisterClass(served, path)) return com::SELFREG_E_CLASS;
    RegisterAddinKey();
    return com::S_OK;
}

HRESULT UnregisterServer() {
    // Every part is removed that can be, whatever failed before it: a class key that stays must not keep the
    // mail client loading the add-in. The first failure is the answer.
    HRESULT result = com::S_OK;
    for (const TServedClass& served : kServedClasses) {
        bool removed = RemoveKey(TRootKey::ClassesRoot, ClassKey(served));
        // RemoveKey comes first in the && so that it runs even when the CLSID key could not be
        // removed.
        removed = RemoveKey(TRootKey::ClassesRoot, std::string(served.ProgId)) && removed;
        if (!removed && result == com::S_OK) result = com::SELFREG_E_CLASS;
    }
    // This deletes the whole TypeLib entry for the library's GUID, every version below it
    // included.
    if (!RemoveKey(TRootKey::ClassesRoot, "TypeLib\\" + com::GuidToString(kTypeLibraryId)) && result == com::S_OK)
        result = com::SELFREG_E_TYPELIB;
    if (!RemoveKey(TRootKey::LocalMachine, AddinKey()) && result == com::S_OK) result = com::SELFREG_E_CLASS;
    return result;
}

std::string LibraryPath() {
    Dl_info info{};
    // dladdr on this function's own address names the loaded object that contains this code.
    if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    // realpath makes the name absolute and resolves links; either failure yields an empty path,
    // which RegisterServer rejects.
    if (realpath(info.dli_fname, resolved) == nullptr) return {};
    return resolved;
}

}  // namespace outlook
