#include "engine/EngineModule.h"

#include "engine/Settings.h"
#include "platform/Paths.h"
#include "platform/ShortString.h"

namespace engine {

namespace {
std::mutex gLifeLock;
int gStartCount = 0;                         // guarded by gLifeLock
std::unique_ptr<TdatamodNonVisual> gEngine;  // guarded by gLifeLock
}  // namespace

TdatamodNonVisual::TdatamodNonVisual() {
    GetRegistryValues(FSettings);
    // A missing data directory throws here, and so fails the load.
    std::string directory = platform::FromShortString(FSettings.DataDirectory);
    FDatabase = std::make_unique<platform::TDatabase>(platform::WithTrailingSeparator(directory));
    // Reading the schema proves that the file is a readable database.
    FDatabase->Execute("select count(*) from sqlite_master");
}

bool StartEngine() {
    std::scoped_lock lock(gLifeLock);
    if (gStartCount == 0) {
        try {
            gEngine = std::make_unique<TdatamodNonVisual>();
        } catch (...) {
            return false;
        }
    }
    ++gStartCount;
    return true;
}

void StopEngine() {
    std::scoped_lock lock(gLifeLock);
    if (gStartCount == 0) return;
    if (--gStartCount == 0) gEngine.reset();
}

TdatamodNonVisual* Engine() { return gEngine.get(); }

}  // namespace engine
