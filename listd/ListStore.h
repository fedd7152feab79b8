#pragma once
// The list's tables and every statement on them, written once for both stores (SQLite and PostgreSQL).
//
// Tables:
//   entries   one row per entry (kind and values) that anyone reported or an operator marked: how many
//             networks block and unblock it, the operator's virus mark, and `seq`, the change counter's value
//             at its last change
//   reports   one row per reporter and entry: the reporter's last word on it (block or unblock) and from
//             which network; a repeated report replaces the row, so it counts once
//   neverlist addresses and domains that no report may name (the operator's own, for instance)
//   counters  "changes", raised by every write transaction: the nodes follow the entries whose `seq` is above
//             the value they have seen; "neverlist", the value of "changes" at the never-list's last change
//
// Every write transaction first raises "changes". On PostgreSQL that row's lock makes the writers of all nodes
// wait for each other until commit, so the counter's values are committed in their order (a follower that
// sees value n has seen every value below it) and no two reports count the same entry at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listd/ListEntry.h"
#include "listd/SqlConnection.h"

namespace listd {

// What the reports say of an entry, counted by network, and the operator's mark.
struct TEntryState {
    int64_t Blocks = 0;    // networks from which a reporter's last word is block
    int64_t Unblocks = 0;  // networks from which a reporter's last word is unblock
    bool Virus = false;
};

// Listed: marked as virus by an operator, or blocked from at least `minNetworks` networks and from more
// networks than unblocked it.
bool IsListed(const TEntryState& state, int64_t minNetworks);

struct TEntryRecord {
    int64_t Id = 0;
    TEntryKey Key;
    TEntryState State;
    int64_t Seq = 0;
};

enum TStance : int64_t { kBlock = 1, kUnblock = -1 };

struct TReport {
    TEntryKey Key;
    std::string Reporter;  // the reporter's cookie
    std::string Network;   // "192.0.2.0/24", "2001:db8:1::/48"
    TStance Stance = kBlock;
    int64_t Time = 0;  // seconds since the epoch
};

struct TReportOutcome {
    TEntryState Before;  // the entry's state before the report
    int64_t Change = 0;  // the change counter's value that the report took
};

struct TCounters {
    int64_t Changes = 0;
    int64_t NeverList = 0;
};

struct TReporterRecord {
    std::string Reporter;
    int64_t Networks = 0;  // from which it reported
    int64_t Blocks = 0;
    int64_t Unblocks = 0;
    int64_t LastReport = 0;
};

// Which entries an operator's listing shows.
struct TEntryFilter {
    std::string Text;  // entries whose sender, domain or subject holds it (upper-cased); empty: all
    bool ListedOnly = false;
    int64_t MinNetworks = 3;  // what listed means, with ListedOnly
    int64_t Limit = 100;
};

// Not thread-safe: one per connection, each thread its own.
class TListStore {
public:
    explicit TListStore(std::unique_ptr<TSqlConnection> connection);

    // Makes the tables that are missing; several nodes may do it at once.
    void CreateSchema();

    // Records `report` (a reporter's repeated word on an entry replaces its earlier one) and counts the entry
    // again.
    TReportOutcome Report(const TReport& report);

    TCounters ReadCounters();
    // How many networks list an entry, as the service that last started was told, for the operator's view;
    // nothing before any service started.
    void SetMinNetworks(int64_t minNetworks);
    std::optional<int64_t> MinNetworks();
    // The entries changed after `seq`, in the order of their changes, at most `limit`.
    void ChangedSince(int64_t seq, int64_t limit, const std::function<void(const TEntryRecord&)>& onEntry);
    // How many entries are listed, for the index to make room for them at once.
    int64_t ListedCount(int64_t minNetworks);
    // The listed entries with an ID above `afterId`, in ID order, at most `limit`.
    void ListedAfter(int64_t afterId, int64_t minNetworks, int64_t limit,
                     const std::function<void(const TEntryRecord&)>& onEntry);
    std::vector<std::string> NeverList();

    // The operator's side (varnok-listctl).
    std::vector<TEntryRecord> Entries(const TEntryFilter& filter);
    std::optional<TEntryRecord> Find(const TEntryKey& key);
    std::optional<TEntryRecord> Find(int64_t id);
    // Forgets every report of the entry and its virus mark; false when there is no such entry.
    bool Delist(int64_t id);
    // Marks the entry (made when nobody reported it yet) as carrying a virus, or takes the mark away.
    void SetVirus(const TEntryKey& key, bool virus);
    // Adds an upper-cased address or domain to the never-list, or removes it; false when there was nothing
    // to change.
    bool SetNeverListed(const std::string& value, bool neverListed);
    // Reporters with the most reports first.
    std::vector<TReporterRecord> Reporters(int64_t limit);

    TSqlConnection& Connection() { return *FConnection; }

private:
    // Raises the change counter and tells the other nodes at the commit; call first in every write
    // transaction.
    int64_t NextChange();
    // The entry's row, made when missing, its `seq` set to `change`.
    TEntryRecord Touch(const TEntryKey& key, int64_t change);
    void Recount(int64_t id);

    std::unique_ptr<TSqlConnection> FConnection;
};

}  // namespace listd
