#pragma once
// First-start settings and the creation of the six tables. The tray program (and the headless host) runs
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

#include <string>

namespace tray {

inline constexpr const char* kWhiteListFileName = "WhiteList.txt";
inline constexpr const char* kDataFolderName = "Varnok";

// Writes the settings of a first start: the Active flags of the three components true, AutoSendError false,
// WhiteList "WhiteList.txt", InstallDirectory = `programDir`, and last DataDirectory = the folder Varnok/
// under the user's data folder (made when missing). Any failure is swallowed and leaves DataDirectory
// unwritten, so the next start tries again.
void WriteFirstRunSettings(const std::string& programDir);

// Creates, in the database of `dataDirectory`, the tables blocklist, replymessages (with its default row) and
// unblocklist, each only when missing. Throws when the store fails (a missing directory among others).
void CreateFilterTables(const std::string& dataDirectory);

// Creates, in the database of `installDirectory`, the tables accounts, messages and users, and the tables of
// the fetch runs (the fetch ledger, the accounts whose server offered STLS), each only when missing (so an
// earlier installation gains them at its next start). Throws when the store fails.
void CreateMailTables(const std::string& installDirectory);

// The start-up steps: first-start settings when DataDirectory is empty, then CreateFilterTables with
// DataDirectory and CreateMailTables with InstallDirectory (default `programDir`). Throws what the table
// routines throw.
void SetUpSettingsAndTables(const std::string& programDir);

}  // namespace tray
