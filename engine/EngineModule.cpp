/*
 * Builds and holds the one engine object of a loaded library copy. The constructor reads the list
 * service address, the classifier switch and threshold and the engine settings, then opens the
 * data directory's database and checks that its schema can be read. StartEngine and StopEngine
 * count start-ups under gLifeLock, so the object is built by the first and freed by the last. The
 * classifier and the prepared statements are made only at first use, on a connection that the
 * caller guards with EngineLock.
 */
#include "engine/EngineModule.h"

#include <algorithm>
#include <stdexcept>

#include "engine/Settings.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"

namespace engine {

namespace {
std::mutex gLifeLock;
int gStartCount = 0;                         // guarded by gLifeLock
std::unique_ptr<TdatamodNonVisual> gEngine;  // guarded by gLifeLock

std::string ReadListServiceBaseUrl() {
    try {
        return platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText(kListServiceBaseUrlValue, "");
    } catch (...) {
        // Registry errors fall back to the default: no service.
        return {};
    }
}
}  // namespace

TdatamodNonVisual::TdatamodNonVisual() : FListServiceBaseUrl(ReadListServiceBaseUrl()) {
    GetRegistryValues(FSettings);
    try {
        platform::TSettingsSection main = platform::TSettingsSection::ForReading(platform::kSectionMain);
        FClassifierOn = main.ReadBool(kClassifierValue, true);
        // Percent becomes a fraction: a stored 90 gives 0.9, and 0 or 150 is clamped to 1 or 100,
        // giving 0.01 or 1.0. If ReadInteger throws after ReadBool succeeded, FClassifierOn keeps
        // the value it read.
        FClassifierThreshold =
            std::clamp(main.ReadInteger(kClassifierThresholdValue, kDefaultClassifierThreshold), 1, 100) / 100.0;
    } catch (...) {
        // Registry errors fall back to the defaults.
    }
    // A missing data directory throws here, and so fails the load.
    std::string directory = platform::FromShortString(FSettings.DataDirectory);
    FDatabase = std::make_unique<platform::TDatabase>(platform::WithTrailingSeparator(directory));
    // Reading the schema proves that the file is a readable database.
    FDatabase->Execute("select count(*) from sqlite_master");
}

TClassifier& TdatamodNonVisual::Classifier() {
    if (FClassifier == nullptr) FClassifier = std::make_unique<TClassifier>(*FDatabase);
    return *FClassifier;
}

SQLite::Statement& TdatamodNonVisual::Prepared(const std::string& sql) {
    // operator[] inserts an empty entry for new text. If preparing throws, that null entry stays,
    // and the next call prepares it again.
    std::unique_ptr<SQLite::Statement>& statement = FQueries[sql];
    if (statement == nullptr) statement = std::make_unique<SQLite::Statement>(FDatabase->Handle(), sql);
    return *statement;
}

bool StartEngine() {
    std::scoped_lock lock(gLifeLock);
    // Only the first start-up builds the object. A failed build returns before the count rises, so
    // a later start-up tries again and no shut-down is owed.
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
    // A shut-down with no start-up left is ignored, so the count never goes below zero.
    if (gStartCount == 0) return;
    if (--gStartCount == 0) gEngine.reset();
}

TdatamodNonVisual* Engine() { return gEngine.get(); }

TdatamodNonVisual& RunningEngine() {
    TdatamodNonVisual* module = Engine();
    if (module == nullptr) throw std::logic_error("the engine is not loaded");
    return *module;
}

}  // namespace engine
