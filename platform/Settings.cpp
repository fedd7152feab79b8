/*
 * Reads and writes named string values of one settings section through a TRegistry key. The
 * factories open the key once, and FOpen records whether that worked. Every typed read goes
 * through the optional ReadText, and every typed write goes through WriteText.
 */
#include "platform/Settings.h"

#include "platform/Paths.h"
#include "platform/Text.h"

namespace platform {

std::string MailTablesDirectory() {
    return WithTrailingSeparator(TSettingsSection::ForReading(kSectionMain).ReadText("DataDirectory", ""));
}

std::string SettingsSectionPath(std::string_view section) {
    // For example, "Main" gives kSettingsKey, a backslash, then "Main".
    return std::string(kSettingsKey) + "\\" + std::string(section);
}

TSettingsSection TSettingsSection::ForReading(std::string_view section) {
    TSettingsSection result;
    // The section is opened read-only, so a missing section leaves FOpen false and nothing is
    // created.
    result.FOpen = result.FKey.OpenKeyReadOnly(SettingsSectionPath(section));
    return result;
}

TSettingsSection TSettingsSection::ForWriting(std::string_view section) {
    TSettingsSection result;
    result.FOpen = result.FKey.OpenKey(SettingsSectionPath(section), true);
    return result;
}

std::optional<std::string> TSettingsSection::ReadText(std::string_view name) const {
    if (!FOpen) return std::nullopt;
    return FKey.ReadString(name);
}

std::string TSettingsSection::ReadText(std::string_view name, std::string_view fallback) const {
    return ReadText(name).value_or(std::string(fallback));
}

int32_t TSettingsSection::ReadInteger(std::string_view name, int32_t fallback) const {
    auto text = ReadText(name);
    if (!text) return fallback;
    // Text that is not a whole 32-bit decimal, such as "abc" or "99999999999", gives the fallback.
    return ParseInt32(*text).value_or(fallback);
}

bool TSettingsSection::ReadBool(std::string_view name, bool fallback) const {
    auto text = ReadText(name);
    if (!text) return fallback;
    auto value = ParseInt32(*text);
    // "2" and "-1" read as true, "0" reads as false, and "yes" gives the fallback.
    return value ? *value != 0 : fallback;
}

bool TSettingsSection::WriteText(std::string_view name, std::string_view value) {
    // If the section never opened, this returns false without touching the registry.
    return FOpen && FKey.WriteString(name, value);
}

bool TSettingsSection::WriteInteger(std::string_view name, int32_t value) {
    return WriteText(name, std::to_string(value));
}

bool TSettingsSection::WriteBool(std::string_view name, bool value) { return WriteText(name, value ? "1" : "0"); }

}  // namespace platform
