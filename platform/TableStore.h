#pragma once
// The table store: SQLite database files in a directory, through SQLiteCpp.
//
// Every connection uses the system's lock settings (a busy handler that retries 15 times, 100 ms apart), the
// WAL journal, synchronous=FULL (a committed row survives a power cut) and no double-quoted string literals
// (a misspelt quoted column is an error). Statements take named parameters (":Name", colon included).
// Table and column names compare without regard to case.

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

namespace platform {

// The file of the filter tables (rules, bounce templates), and of the mail tables (accounts, messages, users
// and the fetch runs' tables); both lie in the user's data directory.
inline constexpr const char* kDatabaseFileName = "varnok.db";
inline constexpr const char* kMailDatabaseFileName = "mail.db";
// Lock requests of every connection are retried this often, this far apart, before they fail.
inline constexpr int kLockRetries = 15;
inline constexpr int kLockRetryDelayMs = 100;

// The database file `fileName` of a directory (which has its trailing separator, as the settings hold it).
std::string DatabaseFileIn(const std::string& directory, std::string_view fileName = kDatabaseFileName);

// One connection. Not thread-safe: callers serialise their use of one connection (each owner documents its
// lock). Throws SQLite::Exception on every failure.
class TDatabase {
public:
    // Opens the database file `fileName` of `directory`, creating the file when missing. The directory itself
    // is never made: a missing directory, or a file that is not a database, throws.
    explicit TDatabase(const std::string& directory, std::string_view fileName = kDatabaseFileName);

    SQLite::Database& Handle() { return FDb; }
    SQLite::Statement Prepare(std::string_view sql) { return SQLite::Statement(FDb, std::string(sql)); }
    void Execute(std::string_view sql) { FDb.exec(std::string(sql)); }
    // True when a table of that name exists (letter case ignored).
    bool TableExists(std::string_view name);

private:
    SQLite::Database FDb;
};

// A write transaction that rolls back unless committed. It starts with BEGIN IMMEDIATE, so that it waits for
// other writers through the busy handler instead of failing at its first write.
class TTransaction {
public:
    explicit TTransaction(TDatabase& db);
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    void Commit();

private:
    TDatabase& FDb;
    bool FDone = false;
};

}  // namespace platform
