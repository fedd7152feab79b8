#pragma once
// First-start settings and the creation of the tables: the filter tables in the data directory's varnok.db,
// the mail tables in its mail.db. The tray program (and the headless host) runs
// SetUpSettingsAndTables before it loads any other library of the system.
//
// Table store mapping of the column types (SQLite):
//   AutoInc    INTEGER PRIMARY KEY AUTOINCREMENT: assigned on insert, increasing from 1, never reused
//   String(n)  VARCHAR(n); a longer text is cut to n characters on insert and update (by trigger)
//   Word       INTEGER with CHECK (0..65535)
//   Integer    INTEGER with CHECK (-2^31..2^31-1)
//   Largeint   INTEGER
//   Boolean    BOOLEAN with CHECK (0, 1): the literals False and True match it
//   Float      REAL
//   DateTime   DATETIME holding the text "YYYY-MM-DD HH:MM:SS"
//   Blob       BLOB
// A required column is NOT NULL; a primary index on (UserID, ID) is a unique index beside the AutoInc key.

#include <cstdint>
#include <string>

namespace shared {

inline constexpr const char* kWhiteListFileName = "WhiteList.txt";
inline constexpr const char* kDataFolderName = "Varnok";
// The local POP3 port that a first start writes for a user whom the system refuses the default port 110:
// above 1023, so that no privilege is needed, and easy to tell from the usual one. Where another user's proxy
// holds it already, the first start takes the next free port above it, among kUnprivilegedPortRange.
inline constexpr uint16_t kUnprivilegedPop3Port = 1110;
inline constexpr int kUnprivilegedPortRange = 100;

// What a start did that the user should hear of.
struct TStartUpReport {
    // The port the first start wrote as Pop3 / ServerPort (kUnprivilegedPop3Port or the next free one); 0 when
    // it wrote none.
    uint16_t WrotePort = 0;
    // The earlier installation's mail file that was moved into the data folder (empty: none was), and the name
    // it was put aside under.
    std::string MovedMailFrom, MovedMailAsideAs;
};

// The one line that tells the user which address to give the mail program, for the local POP3 port `port`.
std::string LocalPortNotice(uint16_t port);

// Writes the settings of a first start: the Active flags of the three components true, AutoSendError false,
// WhiteList "WhiteList.txt", InstallDirectory = `programDir`, Pop3 / ServerPort = the first port from
// kUnprivilegedPop3Port up that can be bound now (kUnprivilegedPop3Port when none can) when the system refuses
// this user port 110 and no ServerPort is set, and last DataDirectory = the folder Varnok/ under the user's data
// folder (made when missing). Any failure is swallowed and leaves DataDirectory unwritten, so the next start
// tries again. The port written, or 0 when it wrote none.
uint16_t WriteFirstRunSettings(const std::string& programDir);

// Creates, in the database of `dataDirectory`, the tables blocklist, replymessages (with its default row) and
// unblocklist, each only when missing. Throws when the store fails (a missing directory among others).
void CreateFilterTables(const std::string& dataDirectory);

// Creates, in the mail database (kMailDatabaseFileName) of `dataDirectory`, the tables accounts, messages and
// users, and the tables of the fetch runs (the fetch ledger, the accounts whose server offered STLS), each only
// when missing, and adds to an existing table the columns it lacks (so an earlier installation gains them at
// its next start). Throws when the store fails.
void CreateMailTables(const std::string& dataDirectory);

// Moves the mail tables that an earlier installation kept in the varnok.db of its program folder
// `installDirectory` into the mail database of `dataDirectory`, when that has no accounts table yet: copies
// the file (VACUUM INTO a temporary file), checks the copy (integrity_check, the row count of every table),
// puts the copy in place and renames the old file aside (report.MovedMailAsideAs). Nothing when there is
// nothing to move. Throws, leaving the old file as it was, when the copy fails or differs; the old file stays
// also where it cannot be renamed (a read-only folder), but is not moved twice.
void MoveEarlierMailTables(const std::string& installDirectory, const std::string& dataDirectory,
                           TStartUpReport& report);

// The start-up steps: first-start settings when DataDirectory is empty, the data folder made private (mode
// 0700), CreateFilterTables with DataDirectory, MoveEarlierMailTables from InstallDirectory (default
// `programDir`) and CreateMailTables with DataDirectory. Throws what the table routines throw.
TStartUpReport SetUpSettingsAndTables(const std::string& programDir);

}  // namespace shared
