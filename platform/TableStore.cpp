#include "platform/TableStore.h"

#include <sqlite3.h>

#include <stdexcept>

#include "platform/Paths.h"

namespace platform {

namespace {

int RetryBusy(void*, int attempts) {
    if (attempts >= kLockRetries) return 0;
    sqlite3_sleep(kLockRetryDelayMs);
    return 1;
}

// The database file of an existing directory. An empty or missing directory is refused before SQLite sees
// it: SQLite would read an empty one as the current folder.
std::string ExistingDatabaseFile(const std::string& directory, std::string_view fileName) {
    if (!IsDirectory(directory)) throw std::runtime_error("the database directory does not exist: " + directory);
    return DatabaseFileIn(directory, fileName);
}

}  // namespace

std::string DatabaseFileIn(const std::string& directory, std::string_view fileName) {
    return directory + std::string(fileName);
}

TDatabase::TDatabase(const std::string& directory, std::string_view fileName)
    : FDb(ExistingDatabaseFile(directory, fileName),
          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX) {
    sqlite3* handle = FDb.getHandle();
    sqlite3_busy_handler(handle, RetryBusy, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Reading the journal mode also proves that the file is a database.
    FDb.exec("PRAGMA journal_mode=WAL");
    FDb.exec("PRAGMA synchronous=FULL");
}

bool TDatabase::TableExists(std::string_view name) {
    SQLite::Statement query(FDb, "select 1 from sqlite_master where type='table' and name=:Name collate nocase");
    query.bind(":Name", std::string(name));
    return query.executeStep();
}

TTransaction::TTransaction(TDatabase& db) : FDb(db) { FDb.Execute("BEGIN IMMEDIATE"); }

TTransaction::~TTransaction() {
    if (FDone) return;
    try {
        FDb.Execute("ROLLBACK");
    } catch (...) {
        // The transaction is gone already (the connection failed); nothing is left to undo.
    }
}

void TTransaction::Commit() {
    FDb.Execute("COMMIT");
    FDone = true;
}

}  // namespace platform
