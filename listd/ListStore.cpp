/*
 * Keeps the list's entries, reports, never-list and counters in SQL and serves both the report
 * path and the operator's tools over one TSqlConnection. Each write transaction takes a fresh
 * value from the "changes" counter before it does anything else. Touch stamps the entry's seq with
 * that value, so ChangedSince can hand followers each entry changed after the value they last saw.
 * The listed condition exists twice: in kListed for queries and in IsListed for records already
 * read, and the two must agree. Entries is a third copy, with its parameters renumbered.
 */
#include "listd/ListStore.h"

namespace listd {

namespace {

// The entries that are listed, with the least number of networks as $1.
constexpr const char* kListed = "(virus <> 0 or (blocks >= $1 and blocks > unblocks))";
// The columns of an entry, in the order ReadEntry takes them.
constexpr const char* kEntryColumns =
    "select id, kind, sender, domain, subject, blocks, unblocks, virus, seq from entries";

// Column indices follow kEntryColumns; a column added there must be read here at the same
// position.
TEntryRecord ReadEntry(const TSqlRow& row) {
    TEntryRecord entry;
    entry.Id = row.Integer(0);
    entry.Key.Kind = static_cast<TKind>(row.Integer(1));
    entry.Key.Sender = row.Text(2);
    entry.Key.Domain = row.Text(3);
    entry.Key.Subject = row.Text(4);
    entry.State = {row.Integer(5), row.Integer(6), row.Integer(7) != 0};
    entry.Seq = row.Integer(8);
    return entry;
}

// The space lets a head that ends in a table name be followed directly by a where clause.
std::string Sql(const char* head, const char* tail) { return std::string(head) + " " + tail; }

}  // namespace

// Mirrors kListed. For example, 3 blocks and 2 unblocks with minNetworks 3 is listed, while 3
// blocks and 3 unblocks is not, because a tie does not list.
bool IsListed(const TEntryState& state, int64_t minNetworks) {
    return state.Virus || (state.Blocks >= minNetworks && state.Blocks > state.Unblocks);
}

TListStore::TListStore(std::unique_ptr<TSqlConnection> connection) : FConnection(std::move(connection)) {}

void TListStore::CreateSchema() {
    const std::string id = FConnection->IdColumnType();
    const std::string bytes = FConnection->BytesColumnType();
    // The statements use "if not exists" and "on conflict do nothing", so a node that finds the
    // tables and counters already made changes nothing and keeps the counters' values.
    TSqlTransaction transaction(*FConnection, true);
    FConnection->Run("create table if not exists counters (name text primary key, value bigint not null)");
    FConnection->Run(
        "insert into counters (name, value) values ('changes', 0), ('neverlist', 0) "
        "on conflict (name) do nothing");
    // The unique key on (kind, sender, domain, subject) is the conflict target of Touch's upsert;
    // without it every report would add a new row.
    FConnection->Run("create table if not exists entries (id " + id + ", kind integer not null, sender " + bytes +
                     " not null, domain " + bytes + " not null, subject " + bytes +
                     " not null, blocks bigint not null default 0, unblocks bigint not null default 0, "
                     "virus integer not null default 0, seq bigint not null, unique (kind, sender, domain, subject))");
    FConnection->Run("create index if not exists entries_seq on entries (seq)");
    // The primary key (entry_id, reporter) is what lets a reporter's repeated report replace its
    // row in Report.
    FConnection->Run("create table if not exists reports (entry_id bigint not null, reporter " + bytes +
                     " not null, network " + bytes +
                     " not null, stance integer not null, reported_at bigint not null, "
                     "primary key (entry_id, reporter))");
    FConnection->Run("create index if not exists reports_reporter on reports (reporter)");
    FConnection->Run("create table if not exists neverlist (value " + bytes + " primary key)");
    transaction.Commit();
}

int64_t TListStore::NextChange() {
    int64_t change = 0;
    // If the 'changes' row is missing, no row returns and the result stays 0.
    FConnection->Run("update counters set value = value + 1 where name = 'changes' returning value", {},
                     [&](const TSqlRow& row) { change = row.Integer(0); });
    FConnection->Announce();
    return change;
}

TEntryRecord TListStore::Touch(const TEntryKey& key, int64_t change) {
    TEntryRecord entry;
    entry.Key = key;
    entry.Seq = change;
    // A new row takes the default zero counts. An existing row has only its seq changed, so the
    // state returned is the one from before the caller's report or mark.
    FConnection->Run(
        "insert into entries (kind, sender, domain, subject, seq) values ($1, $2, $3, $4, $5) "
        "on conflict (kind, sender, domain, subject) do update set seq = excluded.seq "
        "returning id, blocks, unblocks, virus",
        {int64_t{key.Kind}, key.Sender, key.Domain, key.Subject, change}, [&](const TSqlRow& row) {
            entry.Id = row.Integer(0);
            entry.State = {row.Integer(1), row.Integer(2), row.Integer(3) != 0};
        });
    return entry;
}

void TListStore::Recount(int64_t id) {
    FConnection->Run(
        "update entries set "
        "blocks = (select count(distinct network) from reports where entry_id = $1 and stance = 1), "
        "unblocks = (select count(distinct network) from reports where entry_id = $1 and stance = -1) "
        "where id = $1",
        {id});
}

TReportOutcome TListStore::Report(const TReport& report) {
    TSqlTransaction transaction(*FConnection);
    // NextChange runs before Touch, so the counter is raised first in the transaction, as the
    // counter's ordering requires. The entry's seq then carries the same value.
    TEntryRecord entry = Touch(report.Key, NextChange());
    FConnection->Run(
        "insert into reports (entry_id, reporter, network, stance, reported_at) values ($1, $2, $3, $4, $5) "
        "on conflict (entry_id, reporter) do update set network = excluded.network, stance = excluded.stance, "
        "reported_at = excluded.reported_at",
        {entry.Id, report.Reporter, report.Network, int64_t{report.Stance}, report.Time});
    // Recount runs after the report row is written, so it includes this reporter's latest stance.
    Recount(entry.Id);
    transaction.Commit();
    // Returns the state Touch read, which is from before this report's recount, together with the
    // change value the report took.
    return {entry.State, entry.Seq};
}

TCounters TListStore::ReadCounters() {
    TCounters counters;
    FConnection->Run(
        "select (select value from counters where name = 'changes'), "
        "(select value from counters where name = 'neverlist')",
        {}, [&](const TSqlRow& row) {
            counters = {row.Integer(0), row.Integer(1)};
        });
    return counters;
}

void TListStore::SetMinNetworks(int64_t minNetworks) {
    // 'min_networks' is not seeded by CreateSchema, so this upsert both creates the row and
    // overwrites it.
    FConnection->Run(
        "insert into counters (name, value) values ('min_networks', $1) "
        "on conflict (name) do update set value = excluded.value",
        {minNetworks});
}

// Stays empty until SetMinNetworks has written the row.
std::optional<int64_t> TListStore::MinNetworks() {
    std::optional<int64_t> value;
    FConnection->Run("select value from counters where name = 'min_networks'", {},
                     [&](const TSqlRow& row) { value = row.Integer(0); });
    return value;
}

void TListStore::ChangedSince(int64_t seq, int64_t limit, const std::function<void(const TEntryRecord&)>& onEntry) {
    // A caller pages by passing the Seq of the last record it received as the next `seq`.
    FConnection->Run(Sql(kEntryColumns, "where seq > $1 order by seq limit $2"), {seq, limit},
                     [&](const TSqlRow& row) { onEntry(ReadEntry(row)); });
}

int64_t TListStore::ListedCount(int64_t minNetworks) {
    int64_t count = 0;
    FConnection->Run("select count(*) from entries where " + std::string(kListed), {minNetworks},
                     [&](const TSqlRow& row) { count = row.Integer(0); });
    return count;
}

void TListStore::ListedAfter(int64_t afterId, int64_t minNetworks, int64_t limit,
                             const std::function<void(const TEntryRecord&)>& onEntry) {
    // Parameter order must match the placeholders: kListed uses $1 for minNetworks, then $2 for
    // afterId and $3 for limit. Paging passes the last Id back as afterId.
    FConnection->Run(
        Sql(kEntryColumns, (std::string("where id > $2 and ") + kListed + " order by id limit $3").c_str()),
        {minNetworks, afterId, limit}, [&](const TSqlRow& row) { onEntry(ReadEntry(row)); });
}

std::vector<std::string> TListStore::NeverList() {
    std::vector<std::string> values;
    FConnection->Run("select value from neverlist order by value", {},
                     [&](const TSqlRow& row) { values.push_back(row.Text(0)); });
    return values;
}

std::vector<TEntryRecord> TListStore::Entries(const TEntryFilter& filter) {
    const TSqlConnection& c = *FConnection;
    // The listed condition is written out here instead of using kListed, because $1 holds the
    // search text and minNetworks is $3. When $2 is 0 (ListedOnly false), every matching entry
    // passes. Results are ordered with the most-blocked first and id as the tie-break.
    std::string where = "where (" + c.Contains("sender", "$1") + " or " + c.Contains("domain", "$1") + " or " +
                        c.Contains("subject", "$1") +
                        ") and ($2 = 0 or virus <> 0 or (blocks >= $3 and blocks > unblocks)) "
                        "order by blocks desc, id limit $4";
    std::vector<TEntryRecord> entries;
    FConnection->Run(Sql(kEntryColumns, where.c_str()),
                     {filter.Text, int64_t{filter.ListedOnly}, filter.MinNetworks, filter.Limit},
                     [&](const TSqlRow& row) { entries.push_back(ReadEntry(row)); });
    return entries;
}

std::optional<TEntryRecord> TListStore::Find(const TEntryKey& key) {
    std::optional<TEntryRecord> entry;
    // The key columns are unique, so at most one row arrives.
    FConnection->Run(Sql(kEntryColumns, "where kind = $1 and sender = $2 and domain = $3 and subject = $4"),
                     {int64_t{key.Kind}, key.Sender, key.Domain, key.Subject},
                     [&](const TSqlRow& row) { entry = ReadEntry(row); });
    return entry;
}

std::optional<TEntryRecord> TListStore::Find(int64_t id) {
    std::optional<TEntryRecord> entry;
    FConnection->Run(Sql(kEntryColumns, "where id = $1"), {id}, [&](const TSqlRow& row) { entry = ReadEntry(row); });
    return entry;
}

bool TListStore::Delist(int64_t id) {
    TSqlTransaction transaction(*FConnection);
    // The change is taken before the existence check, so even a missing id raises the counter
    // within this transaction. The method returns false without calling Commit.
    int64_t change = NextChange();
    if (!Find(id)) return false;
    FConnection->Run("delete from reports where entry_id = $1", {id});
    // The row is kept, not deleted: setting seq makes followers see its zeroed state, which is no
    // longer listed.
    FConnection->Run("update entries set blocks = 0, unblocks = 0, virus = 0, seq = $2 where id = $1", {id, change});
    transaction.Commit();
    return true;
}

void TListStore::SetVirus(const TEntryKey& key, bool virus) {
    TSqlTransaction transaction(*FConnection);
    // Touch creates the entry when nobody reported it yet, so a mark can precede any report.
    TEntryRecord entry = Touch(key, NextChange());
    FConnection->Run("update entries set virus = $2 where id = $1", {entry.Id, int64_t{virus}});
    transaction.Commit();
}

bool TListStore::SetNeverListed(const std::string& value, bool neverListed) {
    TSqlTransaction transaction(*FConnection);
    // Taken first, like every other write, even when nothing turns out to change.
    int64_t change = NextChange();
    bool present = false;
    FConnection->Run("select 1 from neverlist where value = $1", {value}, [&](const TSqlRow&) { present = true; });
    if (present == neverListed) return false;
    FConnection->Run(
        neverListed ? "insert into neverlist (value) values ($1)" : "delete from neverlist where value = $1", {value});
    // Stores the change value in the 'neverlist' counter. A follower that compares it with the
    // value it last saw knows to read NeverList again.
    FConnection->Run("update counters set value = $1 where name = 'neverlist'", {change});
    transaction.Commit();
    return true;
}

std::vector<TReporterRecord> TListStore::Reporters(int64_t limit) {
    std::vector<TReporterRecord> reporters;
    // Blocks and Unblocks sum report rows by stance, so they count entries, not networks. Ordering
    // is by the number of report rows, with the reporter's name breaking ties.
    FConnection->Run(
        "select reporter, count(distinct network), sum(case when stance = 1 then 1 else 0 end), "
        "sum(case when stance = -1 then 1 else 0 end), max(reported_at) from reports "
        "group by reporter order by count(*) desc, reporter limit $1",
        {limit}, [&](const TSqlRow& row) {
            reporters.push_back({row.Text(0), row.Integer(1), row.Integer(2), row.Integer(3), row.Integer(4)});
        });
    return reporters;
}

}  // namespace listd
