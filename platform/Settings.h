#pragma once
// The system's per-user settings: HKEY_CURRENT_USER\Software\Ombrix\varnok with the sections "Main", "Pop3",
// "Outlook" and "Outlook Express". Every value is stored as a string, whatever its logical type:
//   Boolean  "1" or "0"; read as an integer, any integer other than 0 is true;
//   Integer  its decimal text;
//   Text     the text itself.
// A value that is missing or does not read as its type gives the caller's default. Readers never create
// anything; writers create the key and the section when missing. Thread-safe: each call works on its own
// registry handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Registry.h"

namespace platform {

inline constexpr std::string_view kSettingsKey = "Software\\Ombrix\\varnok";
inline constexpr std::string_view kSectionMain = "Main";
inline constexpr std::string_view kSectionPop3 = "Pop3";
inline constexpr std::string_view kSectionOutlook = "Outlook";
inline constexpr std::string_view kSectionOutlookExpress = "Outlook Express";

// One section of the settings key, opened for reading or writing.
class TSettingsSection {
public:
    // Opens `section` for reading; when it (or the settings key) is missing every read gives its default.
    static TSettingsSection ForReading(std::string_view section);
    // Opens `section` for writing, creating the key and the section when missing; IsOpen() tells whether that
    // worked.
    static TSettingsSection ForWriting(std::string_view section);

    bool IsOpen() const { return FOpen; }
    std::optional<std::string> ReadText(std::string_view name) const;
    std::string ReadText(std::string_view name, std::string_view fallback) const;
    int32_t ReadInteger(std::string_view name, int32_t fallback) const;
    bool ReadBool(std::string_view name, bool fallback) const;

    // False when nothing was written (no open section, the file cannot be written).
    bool WriteText(std::string_view name, std::string_view value);
    bool WriteInteger(std::string_view name, int32_t value);
    bool WriteBool(std::string_view name, bool value);

private:
    TSettingsSection() = default;

    TRegistry FKey;
    bool FOpen = false;
};

// The folder of the mail tables (its file kMailDatabaseFileName): the Main / DataDirectory setting, the
// user's own data folder, with its trailing separator; empty before the first start has written it. Every
// program that opens the mail tables asks here.
std::string MailTablesDirectory();

// The path of a section below HKEY_CURRENT_USER ("Software\Ombrix\varnok\Main").
std::string SettingsSectionPath(std::string_view section);

}  // namespace platform
