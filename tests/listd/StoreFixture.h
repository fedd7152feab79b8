#pragma once
// The list's store for a test, on each kind: a fresh SQLite file, or a fresh database of one private
// PostgreSQL cluster that the test program starts at its first use and stops at its end.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ListdSupport.h"

namespace listdtest {

enum class TStoreKind { Sqlite, Postgres };
std::string PrintToString(TStoreKind kind);

// A fresh store of `kind`, as --store takes it: list.db in `dir`, or a new database of the program's cluster.
// Nothing where PostgreSQL is not installed.
std::optional<std::string> NewStore(TStoreKind kind, const testsupport::TTempDir& dir);

class TStoreTest : public ::testing::TestWithParam<TStoreKind> {
protected:
    // Skips the test where PostgreSQL is not installed.
    void SetUp() override;
    // The store's address as --store takes it; a fresh one for each test.
    const std::string& Store() const { return FStore; }

    testsupport::TTempDir FDir;
    std::string FStore;
};

// Both kinds, with readable names.
#define LISTD_FOR_EACH_STORE(suite)                                                                                 \
    INSTANTIATE_TEST_SUITE_P(Stores, suite,                                                                         \
                             ::testing::Values(::listdtest::TStoreKind::Sqlite, ::listdtest::TStoreKind::Postgres), \
                             [](const auto& store) { return ::listdtest::PrintToString(store.param); })

}  // namespace listdtest
