/*
 * Holds the add-in library's shared state: the two module flags and one optional module, made at
 * the first StartModule and freed at the matching last StopModule, whose MAPI functions are bound
 * by name from the loaded library. Settings go out through the engine binding, or, for a
 * component's Active flag, straight into its settings section.
 */
#include "outlook/AddinModule.h"

#include <optional>
#include <string_view>

#include "engine/VarnokEngineApi.h"
#include "outlook/ParentedForm.h"
#include "outlook/com/Com.h"
#include "platform/Settings.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"

namespace outlook {

bool OutlookFilterOn = false;
bool AutoErrorReply = false;

namespace {
std::optional<TAddinModule> gModule;
int gStartups = 0;
}  // namespace

TMapiFunctions::TMapiFunctions() : Library(platform::TLibrary::Load(mapi::kMapiFileName)) {
    // A library that fails to load leaves every function pointer null instead of throwing, so the
    // module is still made.
    if (Library == nullptr) return;
    Library->Bind("MAPIInitialize", MAPIInitialize);
    Library->Bind("MAPIUninitialize", MAPIUninitialize);
    Library->Bind("HrGetOneProp", HrGetOneProp);
    Library->Bind("MAPIFreeBuffer", MAPIFreeBuffer);
}

bool StartModule() {
    if (gStartups == 0) {
        try {
            // When the module cannot be made, the count stays at zero, so the next start-up tries
            // again.
            gModule.emplace();
        } catch (...) {
            return false;
        }
        InstallOwnerWatch();
    }
    ++gStartups;
    return true;
}

void StopModule() {
    // After two start-ups, the first shut-down only lowers the count from 2 to 1 and returns. A
    // shut-down at zero does nothing.
    if (gStartups == 0 || --gStartups > 0) return;
    // Rules and replies still on their way run the library's code and use the module: they end first.
    shared::RuleQueue().Drain();
    shared::ReplyQueue().Drain();
    RemoveOwnerWatch();
    gModule.reset();
}

TAddinModule& Module() {
    if (!gModule) throw com::TComError(com::E_UNEXPECTED);
    return *gModule;
}

void SaveEngineSettings() {
    if (!shared::EngineBinding.EngineLoaded) return;
    shared::EngineBinding.SaveRegistryValues(&shared::EngineBinding.EngineSettings);
}

void WriteActiveFlag(int32_t kind, bool value) {
    std::string_view section;
    switch (kind) {
        case ckPop3:
            section = platform::kSectionPop3;
            break;
        case ckOutlook:
            section = platform::kSectionOutlook;
            break;
        case ckOutlookExpress:
            section = platform::kSectionOutlookExpress;
            break;
        default:
            return;
    }
    platform::TSettingsSection::ForWriting(section).WriteBool("Active", value);
}

}  // namespace outlook
