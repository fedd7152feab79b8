// The exports of libTessaryOutlook.so. Each answers for whatever fails inside it: no failure crosses the
// library boundary.

#include "outlook/AddinModule.h"
#include "outlook/Registration.h"
#include "outlook/TessaryOutlookApi.h"

namespace {

// Runs one entry point; anything it lets escape becomes E_UNEXPECTED.
template <class TEntry>
com::HRESULT Answer(TEntry&& entry) noexcept {
    try {
        return entry();
    } catch (...) {
        return com::E_UNEXPECTED;
    }
}

}  // namespace

com::HRESULT DllGetClassObject(const com::GUID& classId, const com::GUID& iid, void** object) {
    return Answer([&] { return outlook::GetClassObject(classId, iid, object); });
}

com::HRESULT DllCanUnloadNow() {
    return Answer([] { return outlook::CanUnloadNow(); });
}

com::HRESULT DllRegisterServer() {
    return Answer([] { return outlook::RegisterServer(); });
}

com::HRESULT DllUnregisterServer() {
    return Answer([] { return outlook::UnregisterServer(); });
}

int32_t LibraryStartup() {
    return com::Succeeded(Answer([] { return outlook::StartModule() ? com::S_OK : com::E_FAIL; })) ? 1 : 0;
}

void LibraryShutdown() {
    Answer([] {
        outlook::StopModule();
        return com::S_OK;
    });
}
