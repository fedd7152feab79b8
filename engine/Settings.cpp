/*
 * Moves TEngineSettings to and from four settings sections: the main one for the white list, the
 * data directory and error sending, and one Active flag each for Outlook, Outlook Express and
 * Pop3. Reading falls back to defaults and writing stops at the first failure, and neither lets an
 * error out.
 */
#include "engine/Settings.h"

#include <cstring>

#include "platform/Settings.h"
#include "platform/ShortString.h"

namespace engine {

namespace {
constexpr const char* kWhiteListValue = "WhiteList";
constexpr const char* kDataDirectoryValue = "DataDirectory";
constexpr const char* kAutoSendErrorValue = "AutoSendError";
constexpr const char* kActiveValue = "Active";
}  // namespace

void GetRegistryValues(TEngineSettings& settings) {
    using platform::TSettingsSection;
    // Zeroing first leaves DataDirectory empty and AutoSendError false; the lines below set the
    // other defaults before any read, so a throw keeps them.
    std::memset(&settings, 0, sizeof settings);
    platform::ToShortString(kDefaultWhiteList, settings.WhiteList);
    settings.OutlookActive = 1;
    settings.OutlookExpressActive = 1;
    settings.Pop3Active = 0;
    try {
        TSettingsSection main = TSettingsSection::ForReading(platform::kSectionMain);
        // Each read passes the same default again, for a value that is missing rather than
        // failing.
        platform::ToShortString(main.ReadText(kWhiteListValue, kDefaultWhiteList), settings.WhiteList);
        platform::ToShortString(main.ReadText(kDataDirectoryValue, ""), settings.DataDirectory);
        settings.AutoSendError = main.ReadBool(kAutoSendErrorValue, false);
        settings.OutlookActive = TSettingsSection::ForReading(platform::kSectionOutlook).ReadBool(kActiveValue, true);
        settings.OutlookExpressActive =
            TSettingsSection::ForReading(platform::kSectionOutlookExpress).ReadBool(kActiveValue, true);
        settings.Pop3Active = TSettingsSection::ForReading(platform::kSectionPop3).ReadBool(kActiveValue, false);
    } catch (...) {
        // Registry errors are never shown: the fields not yet read keep their defaults.
    }
}

void SetRegistryValues(const TEngineSettings& settings) {
    using platform::TSettingsSection;
    try {
        TSettingsSection main = TSettingsSection::ForWriting(platform::kSectionMain);
        // && stops at the first write that gives false, and each later section is then not even
        // opened, since ForWriting sits inside the skipped operand.
        bool ok = main.WriteText(kWhiteListValue, platform::FromShortString(settings.WhiteList)) &&
                  main.WriteText(kDataDirectoryValue, platform::FromShortString(settings.DataDirectory)) &&
                  main.WriteBool(kAutoSendErrorValue, settings.AutoSendError != 0);
        ok = ok &&
             TSettingsSection::ForWriting(platform::kSectionOutlook).WriteBool(kActiveValue, settings.OutlookActive);
        ok = ok && TSettingsSection::ForWriting(platform::kSectionOutlookExpress)
                       .WriteBool(kActiveValue, settings.OutlookExpressActive);
        ok = ok && TSettingsSection::ForWriting(platform::kSectionPop3).WriteBool(kActiveValue, settings.Pop3Active);
    } catch (...) {
        // A writer stops silently; the values already written stay written.
    }
}

}  // namespace engine
