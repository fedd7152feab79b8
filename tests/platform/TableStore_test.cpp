/*
 * Checks the SQLite wrapper. It opens varnok.db in a given folder in WAL mode with full sync, and
 * prepares statements that bind named parameters. It also looks up table names without regard to
 * case, refuses missing or corrupt files, waits a while for a write lock held elsewhere, and rolls
 * back any transaction left uncommitted.
 */
#include "platform/TableStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/TestSupport.h"

namespace {

using platform::TDatabase;
using platform::TTransaction;

class TableStoreTest : public ::testing::Test {
protected:
    // The database takes a folder path ending in a slash.
    std::string Dir() const { return FDir.Path() + "/"; }
    testsupport::TTempDir FDir;
};

TEST_F(TableStoreTest, OpensWithWalAndNamedParameters) {
    TDatabase db(Dir());
    EXPECT_EQ(db.Handle().execAndGet("PRAGMA journal_mode").getString(), "wal");
    // A synchronous value of 2 is SQLite's FULL setting.
    EXPECT_EQ(db.Handle().execAndGet("PRAGMA synchronous").getInt(), 2);
    db.Execute("create table BlockList (ID integer primary key, Subject varchar(250))");
    SQLite::Statement insert = db.Prepare("insert into blocklist (Subject) values (:Subject)");
    insert.bind(":Subject", "it's a \"quoted\" subject");
    insert.exec();
    EXPECT_TRUE(db.TableExists("BLOCKLIST"));
    EXPECT_FALSE(db.TableExists("unblocklist"));
    SQLite::Statement query = db.Prepare("select Subject from BLOCKLIST where Subject=:Subject");
    query.bind(":Subject", "it's a \"quoted\" subject");
    EXPECT_TRUE(query.executeStep());
    // A misspelt column in double quotes is an error, not a string literal.
    EXPECT_THROW(db.Prepare("select \"Subjekt\" from BlockList"), SQLite::Exception);
}

TEST_F(TableStoreTest, MissingEmptyOrCorruptDatabasesAreRefused) {
    // A folder that does not exist, an empty path, and 8192 Z bytes in place of varnok.db must
    // each throw.
    EXPECT_THROW(TDatabase(FDir.Path() + "/missing/"), std::exception);
    EXPECT_THROW(TDatabase(""), std::exception);
    testsupport::WriteFile(FDir.File("varnok.db"), std::string(8192, 'Z'));
    EXPECT_THROW(TDatabase{Dir()}, std::exception);
}

TEST_F(TableStoreTest, ALockHeldBrieflyIsWaitedForAndALongOneFails) {
    TDatabase setup(Dir());
    setup.Execute("create table t (x integer)");
    // Each holder opens its own connection, begins a transaction and inserts a row so that it
    // holds the write lock. It then sleeps for the given time and commits.
    auto holdFor = [&](std::chrono::milliseconds time) {
        return std::thread([this, time] {
            TDatabase holder(Dir());
            TTransaction hold(holder);
            holder.Execute("insert into t values (1)");
            std::this_thread::sleep_for(time);
            hold.Commit();
        });
    };
    {
        std::thread holder = holdFor(std::chrono::milliseconds(400));
        // The sleep lets the holder take the lock before the writer starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TDatabase writer(Dir());
        // The 400 ms hold ends while the writer is still retrying, so its transaction waits and
        // then commits.
        EXPECT_NO_THROW({
            TTransaction transaction(writer);
            writer.Execute("insert into t values (2)");
            transaction.Commit();
        });
        holder.join();
    }
    {
        // 15 retries, 100 ms apart, give up well before 3 s.
        std::thread holder = holdFor(std::chrono::milliseconds(3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        TDatabase writer(Dir());
        // Beginning the transaction throws once the retries run out while the lock is still held.
        EXPECT_THROW(TTransaction{writer}, SQLite::Exception);
        holder.join();
    }
    // The count is three: one row from each holder and one from the first writer, with none from
    // the writer that failed.
    EXPECT_EQ(setup.Handle().execAndGet("select count(*) from t").getInt(), 3);
}

TEST_F(TableStoreTest, AnUncommittedTransactionRollsBack) {
    TDatabase db(Dir());
    db.Execute("create table t (x integer)");
    {
        // Leaving the scope without Commit rolls the insert back.
        TTransaction transaction(db);
        db.Execute("insert into t values (1)");
    }
    EXPECT_EQ(db.Handle().execAndGet("select count(*) from t").getInt(), 0);
}

}  // namespace
