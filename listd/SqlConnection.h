#pragma once
// One connection to the list's store, SQLite or PostgreSQL, behind one small interface, so that the list's
// statements are written once (ListStore) and behave alike on both.
//
// Statements number their parameters $1, $2, ... as PostgreSQL does; the SQLite driver binds them by number.
// Texts are kept as bytes, whatever they hold (a subject in any code page, even a NUL): SQLite's text keeps
// them, PostgreSQL keeps them as bytea, whose text would have to be valid in the database's encoding.
// Every failure throws TStoreError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace listd {

class TStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TSqlValue = std::variant<int64_t, std::string>;

// One row of a result, valid only inside the row handler that receives it.
class TSqlRow {
public:
    virtual ~TSqlRow() = default;
    virtual int64_t Integer(int column) const = 0;
    virtual std::string Text(int column) const = 0;
};
using TRowHandler = std::function<void(const TSqlRow&)>;

// Not thread-safe: each thread that uses the store holds a connection of its own.
class TSqlConnection {
public:
    virtual ~TSqlConnection() = default;

    // Runs one statement with `params` for $1, $2, ...; `onRow` sees each row of its result.
    virtual void Run(std::string_view sql, std::initializer_list<TSqlValue> params = {},
                     const TRowHandler& onRow = {}) = 0;
    // A write transaction. Writers wait for each other (SQLite's write lock; on PostgreSQL the list's change
    // counter row, ListStore). With `exclusive` it also excludes every other exclusive transaction of the
    // store, for the schema's creation.
    virtual void Begin(bool exclusive = false) = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;

    // The column type of a table's own row numbers, which the store assigns, and of a text kept as bytes.
    virtual const char* IdColumnType() const = 0;
    virtual const char* BytesColumnType() const = 0;
    // An expression that is true when the bytes of `column` contain those of `parameter` ("$1").
    virtual std::string Contains(std::string_view column, std::string_view parameter) const = 0;
    // Inside a write transaction: tells the other nodes' connections, at the commit, that the list changed.
    virtual void Announce() = 0;
    // Waits until a connection announced a change, or `timeout` passes. False at once where the store cannot
    // tell (SQLite): the caller then looks for changes at its own pace.
    virtual bool AwaitChange(std::chrono::milliseconds timeout) = 0;
    // The store as the logs name it, without a password.
    virtual std::string Describe() const = 0;
};

// A write transaction that rolls back unless committed.
class TSqlTransaction {
public:
    explicit TSqlTransaction(TSqlConnection& connection, bool exclusive = false) : FConnection(connection) {
        FConnection.Begin(exclusive);
    }
    ~TSqlTransaction() {
        if (!FDone) FConnection.Rollback();
    }
    TSqlTransaction(const TSqlTransaction&) = delete;
    TSqlTransaction& operator=(const TSqlTransaction&) = delete;
    void Commit() {
        FConnection.Commit();
        FDone = true;
    }

private:
    TSqlConnection& FConnection;
    bool FDone = false;
};

// True when `store` names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool IsPostgresStore(std::string_view store);
// Opens `store`: a PostgreSQL connection URI, or else the path of an SQLite file (made when missing, its
// folder not). Throws TStoreError when it cannot.
std::unique_ptr<TSqlConnection> OpenConnection(const std::string& store);

std::unique_ptr<TSqlConnection> OpenSqlite(const std::string& path);
std::unique_ptr<TSqlConnection> OpenPostgres(const std::string& uri);

}  // namespace listd
