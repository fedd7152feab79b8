// The SQLite driver of the list's store, through SQLiteCpp.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "listd/SqlConnection.h"

namespace listd {

namespace {

// A writer waits this long for another writer (another node's report, varnok-listctl) before it fails.
constexpr int kBusyTimeoutMs = 5000;

class TSqliteRow : public TSqlRow {
public:
    explicit TSqliteRow(SQLite::Statement& statement) : FStatement(statement) {}
    int64_t Integer(int column) const override { return FStatement.getColumn(column).getInt64(); }
    std::string Text(int column) const override { return FStatement.getColumn(column).getString(); }

private:
    SQLite::Statement& FStatement;
};

class TSqliteConnection : public TSqlConnection {
public:
    explicit TSqliteConnection(const std::string& path)
        // A connection is used by one thread at a time (TSqlConnection), so SQLite's own lock around every call
        // is left out: it took a fifth of the time of reading a large list.
        : FPath(path), FDb(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX) {
        sqlite3* handle = FDb.getHandle();
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
        // A misspelt quoted column is an error, not a string.
        sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
        // Readers (every node's follower) never wait for the writer; reading the mode also proves the file is a
        // database.
        FDb.exec("PRAGMA journal_mode=WAL");
        FDb.exec("PRAGMA synchronous=FULL");
    }

    void Run(std::string_view sql, std::initializer_list<TSqlValue> params, const TRowHandler& onRow) override {
        Guarded([&] { RunStatement(sql, params, onRow); });
    }

    // BEGIN IMMEDIATE takes the write lock at once, so that a writer that reads first waits for another
    // writer instead of failing at its first write.
    void Begin(bool) override {
        Guarded([&] { FDb.exec("BEGIN IMMEDIATE"); });
    }
    void Commit() override {
        Guarded([&] { FDb.exec("COMMIT"); });
    }
    void Rollback() noexcept override {
        try {
            FDb.exec("ROLLBACK");
        } catch (...) {
            // Nothing is left to undo when the transaction is gone already.
        }
    }

    const char* IdColumnType() const override { return "integer primary key"; }
    const char* BytesColumnType() const override { return "text"; }
    std::string Contains(std::string_view column, std::string_view parameter) const override {
        return "instr(" + std::string(column) + ", " + std::string(parameter) + ") > 0";
    }
    void Announce() override {}
    bool AwaitChange(std::chrono::milliseconds) override { return false; }
    std::string Describe() const override { return "SQLite " + FPath; }

private:
    template <class F>
    void Guarded(const F& work) {
        try {
            work();
        } catch (const SQLite::Exception& error) {
            throw TStoreError(FPath + ": " + error.what());
        }
    }

    void RunStatement(std::string_view sql, std::initializer_list<TSqlValue> params, const TRowHandler& onRow) {
        SQLite::Statement statement(FDb, Numbered(sql));
        int index = 1;
        for (const TSqlValue& value : params) {
            if (const auto* number = std::get_if<int64_t>(&value))
                statement.bind(index, *number);
            else
                statement.bind(index, std::get<std::string>(value));
            ++index;
        }
        TSqliteRow row(statement);
        while (statement.executeStep())
            if (onRow) onRow(row);
    }

    // "$1" becomes "?1": SQLite's own form of a numbered parameter (the list's statements hold no "$"
    // otherwise).
    static std::string Numbered(std::string_view sql) {
        std::string out(sql);
        for (char& c : out)
            if (c == '$') c = '?';
        return out;
    }

    std::string FPath;
    SQLite::Database FDb;
};

}  // namespace

std::unique_ptr<TSqlConnection> OpenSqlite(const std::string& path) {
    try {
        return std::make_unique<TSqliteConnection>(path);
    } catch (const SQLite::Exception& error) {
        throw TStoreError("cannot open " + path + ": " + error.what());
    }
}

}  // namespace listd
