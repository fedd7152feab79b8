#pragma once
// The tray program's watch for Outlook Express: every main window of Outlook Express that appears is
// recorded once and handed to the Outlook Express plug-in (tray/VarnokOEApi.h), and while a recorded window's
// program still runs the tray refuses to exit. No Qt.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Loader.h"
#include "platform/WindowSystem.h"

namespace tray {

// Where Outlook Express keeps its version, below the machine-wide root of the registry.
inline constexpr const char* kOEVersionKey = "Software\\Microsoft\\Outlook Express\\Version Info";
inline constexpr const char* kOEVersionValue = "Current";
// The class of the main window of Outlook Express 4, and of versions 5 and 6.
inline constexpr std::string_view kOE4BrowserClass = "ThorBrowserWndClass";
inline constexpr std::string_view kOE5BrowserClass = "Outlook Express Browser Class";

// The major version in a version text such as "6,00,2900,5512": the part before the first comma as a decimal
// number; 0 for a text without a comma or a part that is no number.
int OEMajorVersion(std::string_view versionText);
// The main-window class of that major version; empty for a version whose windows are not looked for.
std::string_view OEBrowserClass(int majorVersion);
// The text value "Current" of kOEVersionKey under the machine-wide root; nothing when it cannot be read (then
// Outlook Express counts as not installed).
std::optional<std::string> ReadOEVersionText();

// The watch's state: the windows seen and the plug-in loads held. Thread-safe for the list of windows; the
// rest runs on the tray's main thread.
class TOEWatch {
public:
    // `windows` must outlive the watch. `programDir` holds the plug-in, with its trailing separator.
    TOEWatch(platform::TWindowSystem& windows, std::string programDir);

    // One look: reads the version, searches the main window of that version and, for a window not seen
    // before, records it and runs LoadOEPlugin.
    void CheckWindow();
    // Loads the plug-in once more and calls its InitializeDLL with `window`, the tray's message window and
    // `majorVersion`. A plug-in that is missing or lacks one of its two exports is left alone (and unloaded).
    void LoadOEPlugin(platform::TWindowHandle window, int majorVersion);
    // WM_OEPLUGIN_DONE: FinalizeDLL of the latest load, then gives that load back. Nothing when no load is
    // held.
    void PluginDone();
    // The exit rule's scan: true when, for some recorded window, a top-level window of its class still exists.
    bool OutlookExpressRunning();

    // The windows recorded, in the order seen.
    std::vector<platform::TWindowHandle> SeenWindows() const;
    // How many loads of the plug-in are held.
    std::size_t PluginLoads() const { return FOEPlugin.size(); }

private:
    platform::TWindowSystem& FWindows;
    std::string FProgramDir;
    mutable std::mutex FOEWindowsLock;
    std::vector<platform::TWindowHandle> FOEWindows;  // GUARDED_BY(FOEWindowsLock)
    // One entry per load not yet given back; the last is the latest.
    std::vector<std::unique_ptr<platform::TLibrary>> FOEPlugin;
};

}  // namespace tray
