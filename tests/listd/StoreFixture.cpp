/*
 * Gives each parameterised store test a fresh store address: a SQLite file in the test's own
 * temporary directory, or a new database of one PostgreSQL cluster. The cluster is built lazily on
 * first use, shared by every later test, and destroyed by a global gtest environment when the
 * program ends. A PostgreSQL case is skipped when no server binaries are found.
 */
#include "StoreFixture.h"

#include <memory>

namespace listdtest {

namespace {

// One cluster for the whole test program: starting one takes seconds.
std::unique_ptr<TPostgresCluster>& Cluster() {
    static std::unique_ptr<TPostgresCluster> cluster;
    return cluster;
}

class TClusterEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Cluster().reset(); }
};
const auto* const kClusterEnvironment = ::testing::AddGlobalTestEnvironment(new TClusterEnvironment);

}  // namespace

std::string PrintToString(TStoreKind kind) { return kind == TStoreKind::Sqlite ? "SQLite" : "PostgreSQL"; }

std::optional<std::string> NewStore(TStoreKind kind, const testsupport::TTempDir& dir) {
    if (kind == TStoreKind::Sqlite) return dir.File("list.db");
    // The binaries are looked for before any cluster is made, so a machine without PostgreSQL
    // never tries to start one.
    if (TPostgresCluster::ServerBinDir().empty()) return std::nullopt;
    if (!Cluster()) Cluster() = std::make_unique<TPostgresCluster>();
    return Cluster()->NewDatabase();
}

void TStoreTest::SetUp() {
    std::optional<std::string> store = NewStore(GetParam(), FDir);
    if (!store) GTEST_SKIP() << "PostgreSQL is not installed";
    FStore = *store;
}

}  // namespace listdtest
