#pragma once
// The engine object of one loaded copy of the engine: its settings as read at load time and its connection
// to the data directory's tables.

#include <memory>
#include <mutex>

#include "engine/VarnokEngineApi.h"
#include "platform/TableStore.h"

namespace engine {

// Made by the library's start-up, freed by its shut-down. The settings copy is never refreshed. The database
// connection (and everything that uses it) serves one export at a time: take EngineLock for the whole run of
// an export that uses it. Settings() needs no lock.
class TdatamodNonVisual {
public:
    // Reads the settings and opens the data directory's database. Throws when the data directory is missing
    // or not a directory, or its database cannot be opened.
    TdatamodNonVisual();

    const TEngineSettings& Settings() const { return FSettings; }

    std::mutex EngineLock;
    // REQUIRES: EngineLock held.
    platform::TDatabase& DBTessary() { return *FDatabase; }

private:
    TEngineSettings FSettings{};
    std::unique_ptr<platform::TDatabase> FDatabase;  // guarded by EngineLock
};

// Library start-up and shut-down. Start-up is counted: each successful start-up is matched by one shut-down,
// and the engine object lives from the first start-up to the last shut-down. Thread-safe.
bool StartEngine();
void StopEngine();
// The engine object, or null outside start-up and shut-down.
TdatamodNonVisual* Engine();

}  // namespace engine
