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

void TStoreTest::SetUp() {
    if (GetParam() == TStoreKind::Sqlite) {
        FStore = FDir.File("list.db");
        return;
    }
    if (TPostgresCluster::ServerBinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    if (!Cluster()) Cluster() = std::make_unique<TPostgresCluster>();
    FStore = Cluster()->NewDatabase();
}

}  // namespace listdtest
