#pragma once
// The engine object of one loaded copy of the engine: its settings as read at load time, its connection to
// the data directory's tables with their prepared queries, and its client of the global list service.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/Classifier.h"
#include "engine/HttpClient.h"
#include "engine/VarnokEngineApi.h"
#include "platform/TableStore.h"

namespace engine {

// The setting that names the global list service: the base address that every request continues. Empty
// means that no service is configured.
inline constexpr const char* kListServiceBaseUrlValue = "ListServiceBaseUrl";
// The classifier's settings (Main): whether it judges at all, and the score in percent from which a message
// is junk.
inline constexpr const char* kClassifierValue = "Classifier";
inline constexpr const char* kClassifierThresholdValue = "ClassifierThreshold";
inline constexpr int kDefaultClassifierThreshold = 90;

// Made by the library's start-up, freed by its shut-down. The settings copy and the list service address are
// never refreshed. The database connection and its queries serve one export at a time: take EngineLock while
// an export uses them. The HTTP client is thread-safe and is used without the lock: a list service request
// may take the service's whole time-out, and no other caller waits for it. Settings(), ListServiceBaseUrl()
// and httpEngine() need no lock.
class TdatamodNonVisual {
public:
    // Reads the settings and opens the data directory's database. Throws when the data directory is missing
    // or not a directory, or its database cannot be opened.
    TdatamodNonVisual();

    const TEngineSettings& Settings() const { return FSettings; }
    const std::string& ListServiceBaseUrl() const { return FListServiceBaseUrl; }
    bool ClassifierOn() const { return FClassifierOn; }
    // The junk threshold of the classifier's score, from 0 to 1.
    double ClassifierThreshold() const { return FClassifierThreshold; }

    std::mutex EngineLock;
    // REQUIRES: EngineLock held.
    platform::TDatabase& DBTessary() { return *FDatabase; }
    // Thread-safe. Never call it with EngineLock held.
    THttpClient& httpEngine() { return FHttpEngine; }
    // The classifier on this copy's connection, made at its first use (its tables with it). Throws when the
    // database fails. REQUIRES: EngineLock held.
    TClassifier& Classifier();
    // The statement of `sql`, prepared on its first use and kept until unload. Throws when it cannot be
    // prepared (a missing table, say); the next call tries again.
    // REQUIRES: EngineLock held; the statement is reset before the lock is released (TOpenQuery does it).
    SQLite::Statement& Prepared(const std::string& sql);

private:
    TEngineSettings FSettings{};
    std::string FListServiceBaseUrl;
    bool FClassifierOn = true;
    double FClassifierThreshold = kDefaultClassifierThreshold / 100.0;
    std::unique_ptr<platform::TDatabase> FDatabase;                      // guarded by EngineLock
    std::map<std::string, std::unique_ptr<SQLite::Statement>> FQueries;  // guarded by EngineLock
    // After the database: its prepared statements go before the connection closes.
    std::unique_ptr<TClassifier> FClassifier;  // guarded by EngineLock
    THttpClient FHttpEngine;
};

// One use of a prepared statement: reset when the scope ends, so that it holds no read lock on the tables
// between calls and is ready for the next one.
class TOpenQuery {
public:
    explicit TOpenQuery(SQLite::Statement& statement) : FStatement(statement) {}
    ~TOpenQuery() { FStatement.tryReset(); }
    TOpenQuery(const TOpenQuery&) = delete;
    TOpenQuery& operator=(const TOpenQuery&) = delete;
    SQLite::Statement* operator->() { return &FStatement; }

private:
    SQLite::Statement& FStatement;
};

// Library start-up and shut-down. Start-up is counted: each successful start-up is matched by one shut-down,
// and the engine object lives from the first start-up to the last shut-down. Thread-safe.
bool StartEngine();
void StopEngine();
// The engine object, or null outside start-up and shut-down.
TdatamodNonVisual* Engine();
// The engine object; throws outside start-up and shut-down.
TdatamodNonVisual& RunningEngine();

}  // namespace engine
