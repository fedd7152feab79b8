// The list's policy and its store, the same on SQLite and PostgreSQL: counting reports by network, the
// operator's changes, and a node following what another node wrote.

#include "listd/ListStore.h"

#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "listd/ListFollower.h"

namespace listdtest {
namespace {

using namespace listd;

// Each test runs once per store kind through LISTD_FOR_EACH_STORE below, each time on a fresh
// schema.
class ListStoreTest : public TStoreTest {
protected:
    void SetUp() override {
        TStoreTest::SetUp();
        // When the base fixture skipped this store there is nothing to connect to, so no list
        // store is opened.
        if (IsSkipped()) return;
        FList = std::make_unique<TListStore>(OpenConnection(Store()));
        FList->CreateSchema();
    }
    // A missing key fails the test yet yields a default record, so the remaining expectations
    // still run and report.
    TEntryRecord Entry(const TEntryKey& key) {
        std::optional<TEntryRecord> entry = FList->Find(key);
        EXPECT_TRUE(entry.has_value());
        return entry.value_or(TEntryRecord{});
    }

    std::unique_ptr<TListStore> FList;
};
LISTD_FOR_EACH_STORE(ListStoreTest);

// The values are upper-case, as Make would leave them, so Find and Report meet the stored key.
const TEntryKey kSpammer{kSender, "SPAM@BAD.EXAMPLE", "", ""};

// Blocks and unblocks count networks, not reporters, and each reporter's latest stance is the one
// that counts. At the last step r3 turns to unblock: blocking networks fall to 10.0.1, 10.0.3 and
// 10.0.6, three, while unblocking networks rise to three, so the entry stops being listed.
TEST_P(ListStoreTest, AnEntryIsListedFromEnoughNetworksWithMoreBlocksThanUnblocks) {
    struct TStep {
        const char* Reporter;
        const char* Network;
        TStance Stance;
        int64_t Blocks, Unblocks;
        bool ListedBefore, ListedAfter;
    } steps[] = {
        {"r1", "10.0.1.0/24", kBlock, 1, 0, false, false},
        {"r2", "10.0.1.0/24", kBlock, 1, 0, false, false},  // the same network counts once
        {"r1", "10.0.1.0/24", kBlock, 1, 0, false, false},  // a repeated report counts once
        {"r3", "10.0.2.0/24", kBlock, 2, 0, false, false},
        {"r4", "10.0.3.0/24", kBlock, 3, 0, false, true},
        {"r5", "10.0.4.0/24", kUnblock, 3, 1, true, true},
        {"r6", "10.0.5.0/24", kUnblock, 3, 2, true, true},
        {"r7", "10.0.6.0/24", kUnblock, 3, 3, true, false},  // as many unblocks as blocks
        {"r7", "10.0.6.0/24", kBlock, 4, 2, false, true},    // a reporter's last word is what counts
        {"r3", "10.0.2.0/24", kUnblock, 3, 3, true, false},  // one who listed it unblocks
    };
    // Every report gets a larger change number, even a repeated report that changes no count.
    int64_t lastChange = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(std::string(s.Reporter) + " " + (s.Stance == kBlock ? "blocks" : "unblocks"));
        // The last field is the report time; Reporters later gives it back as LastReport.
        TReportOutcome outcome = FList->Report({kSpammer, s.Reporter, s.Network, s.Stance, 1000});
        // Before is the state the report found, so it equals the previous step's state after.
        EXPECT_EQ(IsListed(outcome.Before, 3), s.ListedBefore);
        EXPECT_GT(outcome.Change, lastChange);
        lastChange = outcome.Change;
        TEntryRecord entry = Entry(kSpammer);
        EXPECT_EQ(entry.State.Blocks, s.Blocks);
        EXPECT_EQ(entry.State.Unblocks, s.Unblocks);
        EXPECT_EQ(IsListed(entry.State, 3), s.ListedAfter);
        // The entry's Seq is the change number of the report that last touched it, which is what a
        // follower waits on.
        EXPECT_EQ(entry.Seq, outcome.Change);
    }
    // A private service lists at the first block.
    EXPECT_TRUE(IsListed({1, 0, false}, 1));
    EXPECT_FALSE(IsListed({1, 1, false}, 1));
    // The virus mark lists an entry whatever its counts.
    EXPECT_TRUE(IsListed({0, 5, true}, 3)) << "the operator's virus mark lists it";
}

TEST_P(ListStoreTest, ValuesKeepEveryByteAndTheOperatorSeesSearchesAndChangesThem) {
    // The length 19 keeps the NUL and the bytes after it.
    const std::string subject("CAF\xE9 \x01NUL\0INSIDE \xFF", 19);
    const TEntryKey bytes{kSubject, "", "", subject};
    const TEntryKey pair{kDomainSubject, "", "NEWS.EXAMPLE", "OFFER"};
    FList->Report({bytes, "r1", "10.0.1.0/24", kBlock, 100});
    FList->Report({pair, "r1", "10.0.1.0/24", kBlock, 200});
    FList->Report({pair, "r2", "10.0.2.0/24", kUnblock, 300});
    FList->Report({kSpammer, "r2", "10.0.2.0/24", kBlock, 400});
    EXPECT_EQ(Entry(bytes).Key, bytes);

    // Filter fields by position, as the assertions below use them: search text, listed-only, the
    // network threshold for listing, and the most entries to return.
    auto ids = [&](const TEntryFilter& filter) {
        std::vector<TEntryKey> keys;
        for (const TEntryRecord& entry : FList->Entries(filter)) keys.push_back(entry.Key);
        return keys;
    };
    // Three keys were reported, so three entries exist whether listed or not.
    EXPECT_EQ(ids({"", false, 3, 10}).size(), 3u);
    EXPECT_EQ(ids({"NEWS", false, 3, 10}), std::vector<TEntryKey>{pair});
    EXPECT_EQ(ids({std::string("\0INS", 4), false, 3, 10}), std::vector<TEntryKey>{bytes});
    EXPECT_EQ(ids({"OFFER", false, 3, 10}), std::vector<TEntryKey>{pair}) << "the subject is searched";
    EXPECT_TRUE(ids({"", true, 3, 10}).empty());
    // At threshold 1 the byte subject and the spammer have one block each, while the pair's one
    // block is cancelled by its one unblock.
    EXPECT_EQ(ids({"", true, 1, 10}).size(), 2u) << "the pair has as many unblocks as blocks";
    EXPECT_EQ(ids({"", false, 3, 1}).size(), 1u);

    // r1 blocked twice, the byte subject and the pair; r2 unblocked the pair once and last
    // reported at 400.
    std::vector<TReporterRecord> reporters = FList->Reporters(10);
    ASSERT_EQ(reporters.size(), 2u);
    EXPECT_EQ(reporters[0].Reporter, "r1");
    EXPECT_EQ(reporters[0].Blocks, 2);
    EXPECT_EQ(reporters[1].Unblocks, 1);
    EXPECT_EQ(reporters[1].LastReport, 400);

    // Delisting forgets the reports and the mark; a virus mark makes an entry that nobody reported.
    TEntryKey marked{kSender, "WORM@VIRUS.EXAMPLE", "", ""};
    FList->SetVirus(marked, true);
    EXPECT_TRUE(Entry(marked).State.Virus);
    // Delist returns true and the entry is still found afterwards, only without its mark and
    // reports.
    EXPECT_TRUE(FList->Delist(Entry(marked).Id));
    EXPECT_FALSE(Entry(marked).State.Virus);
    EXPECT_TRUE(FList->Delist(Entry(bytes).Id));
    EXPECT_EQ(Entry(bytes).State.Blocks, 0);
    // Dropping the byte subject's report lowers r1's block count from 2 to 1, so reporter counts
    // follow the reports that remain.
    EXPECT_EQ(FList->Reporters(10)[0].Blocks, 1);
    // An id that names no entry returns false.
    EXPECT_FALSE(FList->Delist(999999));

    TCounters before = FList->ReadCounters();
    EXPECT_TRUE(FList->SetNeverListed("CORP.EXAMPLE", true));
    // SetNeverListed returns true only when it changes the list, so repeating either call returns
    // false.
    EXPECT_FALSE(FList->SetNeverListed("CORP.EXAMPLE", true));
    EXPECT_EQ(FList->NeverList(), std::vector<std::string>{"CORP.EXAMPLE"});
    TCounters after = FList->ReadCounters();
    EXPECT_GT(after.NeverList, before.NeverList);
    EXPECT_TRUE(FList->SetNeverListed("CORP.EXAMPLE", false));
    EXPECT_FALSE(FList->SetNeverListed("CORP.EXAMPLE", false));
    EXPECT_TRUE(FList->NeverList().empty());

    // With no value stored the threshold is nullopt; the last value set wins.
    EXPECT_EQ(FList->MinNetworks(), std::nullopt);
    FList->SetMinNetworks(2);
    FList->SetMinNetworks(1);
    EXPECT_EQ(FList->MinNetworks(), 1);
    // Making the schema again changes nothing.
    FList->CreateSchema();
    // Four entries remain: the three reported keys and the one the virus mark created.
    EXPECT_EQ(ids({"", false, 3, 10}).size(), 4u);
}

TEST_P(ListStoreTest, ANodeFollowsWhatAnotherNodeAndTheOperatorWrite) {
    // Node B's index, following the store; node A and the operator write through connections of their own.
    for (int i = 0; i < 25; ++i)
        FList->Report({{kSender, "BULK" + std::to_string(i) + "@BAD.EXAMPLE", "", ""}, "r", "10.0.1.0/24", kBlock, 1});
    TListIndex index(1);
    // The follower gets a way to open its own connections, the index it keeps up to date, and a
    // name.
    TListFollower follower([this] { return OpenConnection(Store()); }, index, "test");
    // Load fills the index from the store before Start begins following later changes.
    follower.Load();
    EXPECT_EQ(index.Size(), 25u);
    follower.Start();

    TListStore nodeA(OpenConnection(Store()));
    TReportOutcome outcome = nodeA.Report({kSpammer, "r1", "10.0.1.0/24", kBlock, 1});
    // WaitUntilSeen returns true once the follower has taken in changes up to this number.
    EXPECT_TRUE(follower.WaitUntilSeen(outcome.Change, std::chrono::seconds(5)));
    EXPECT_EQ(index.Check("spam@bad.example", "bad.example", ""), TVerdict::Block);

    // SetNeverListed gives no change number, so the report after it provides one to wait on.
    nodeA.SetNeverListed("BAD.EXAMPLE", true);
    outcome = nodeA.Report({kSpammer, "r2", "10.0.2.0/24", kUnblock, 2});
    EXPECT_TRUE(follower.WaitUntilSeen(outcome.Change, std::chrono::seconds(5)));
    // The bulk senders sit in the never-listed domain, so they answer Ok though their entries are
    // still listed.
    EXPECT_EQ(index.Check("bulk1@bad.example", "bad.example", ""), TVerdict::Ok) << "never-listed now";
    nodeA.SetNeverListed("BAD.EXAMPLE", false);
    // This unblock of a never-listed subject gives a change number after the never-list removal,
    // to wait on.
    outcome = nodeA.Report({{kSubject, "", "", "X"}, "r2", "10.0.2.0/24", kUnblock, 3});
    EXPECT_TRUE(follower.WaitUntilSeen(outcome.Change, std::chrono::seconds(5)));
    EXPECT_EQ(index.Check("bulk1@bad.example", "bad.example", ""), TVerdict::Block);
    // One network blocks and one unblocks, so the spammer is no longer listed.
    EXPECT_EQ(index.Check("spam@bad.example", "bad.example", ""), TVerdict::Ok) << "unblocked as often";
    EXPECT_LT(follower.SinceLastRefresh(), std::chrono::seconds(5));
    follower.Stop();
}

}  // namespace
}  // namespace listdtest
