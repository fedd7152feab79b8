/*
 * Implements the OE watch. CheckWindow reads the version text from the registry, turns its major
 * number into a main-window class and searches for a top-level window of that class. A handle not
 * seen before is recorded under the lock and handed to a new load of the plug-in. Loads are kept
 * in a stack: LoadOEPlugin pushes one, and PluginDone finalises and drops the latest. Recorded
 * windows are never removed. OutlookExpressRunning looks up each one's class and asks whether any
 * top-level window of that class still exists.
 */
#include "tray/OEWatch.h"

#include <algorithm>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "tray/VarnokOEApi.h"

namespace tray {

int OEMajorVersion(std::string_view versionText) {
    // For example, "6,00,2900,5512" gives "6" and so 6. A text such as "6" has no comma and gives
    // 0.
    std::size_t comma = versionText.find(',');
    if (comma == std::string_view::npos) return 0;
    return platform::ParseInt32(versionText.substr(0, comma)).value_or(0);
}

std::string_view OEBrowserClass(int majorVersion) {
    if (majorVersion == 4) return kOE4BrowserClass;
    // Any other major, 0 included, gives an empty class, and CheckWindow then stops.
    if (majorVersion == 5 || majorVersion == 6) return kOE5BrowserClass;
    return {};
}

std::optional<std::string> ReadOEVersionText() {
    platform::TRegistry key(platform::TRootKey::LocalMachine);
    if (!key.OpenKeyReadOnly(kOEVersionKey)) return std::nullopt;
    return key.ReadString(kOEVersionValue);
}

TOEWatch::TOEWatch(platform::TWindowSystem& windows, std::string programDir)
    : FWindows(windows), FProgramDir(std::move(programDir)) {}

void TOEWatch::CheckWindow() {
    std::optional<std::string> version = ReadOEVersionText();
    if (!version) return;
    int major = OEMajorVersion(*version);
    std::string_view browserClass = OEBrowserClass(major);
    if (browserClass.empty()) return;
    platform::TWindowHandle window = FWindows.FindTopLevelWindow(browserClass);
    if (window == 0) return;
    {
        std::scoped_lock lock(FOEWindowsLock);
        // A handle that is already recorded returns here, so each window loads the plug-in only
        // once.
        if (std::find(FOEWindows.begin(), FOEWindows.end(), window) != FOEWindows.end()) return;
        FOEWindows.push_back(window);
    }
    // Runs outside the lock, so the plug-in's initialisation does not hold FOEWindowsLock.
    LoadOEPlugin(window, major);
}

void TOEWatch::LoadOEPlugin(platform::TWindowHandle window, int majorVersion) {
    std::unique_ptr<platform::TLibrary> plugin = platform::TLibrary::Load(FProgramDir + kOEPluginFileName);
    if (!plugin) return;
    TFinalizeDLLProc finalize = nullptr;
    TInitializeDLLProc initialize = nullptr;
    // Both exports must bind. Otherwise `plugin` goes out of scope here, and the window stays
    // recorded without a load.
    if (!plugin->Bind(kFinalizeDLLName, finalize) || !plugin->Bind(kInitializeDLLName, initialize)) return;
    // The load is kept before InitializeDLL runs, so a done message caused by the initialisation
    // finds it.
    FOEPlugin.push_back(std::move(plugin));
    initialize(window, FWindows.MessageWindow(), majorVersion);
}

void TOEWatch::PluginDone() {
    if (FOEPlugin.empty()) return;
    TFinalizeDLLProc finalize = nullptr;
    if (FOEPlugin.back()->Bind(kFinalizeDLLName, finalize)) finalize();
    FOEPlugin.pop_back();
}

bool TOEWatch::OutlookExpressRunning() {
    std::scoped_lock lock(FOEWindowsLock);
    for (platform::TWindowHandle window : FOEWindows) {
        std::string windowClass = FWindows.WindowClassName(window);
        // A gone window has an empty class and is skipped. For a live one, any top-level window of
        // its class counts, not only the recorded handle.
        if (!windowClass.empty() && FWindows.FindTopLevelWindow(windowClass) != 0) return true;
    }
    return false;
}

std::vector<platform::TWindowHandle> TOEWatch::SeenWindows() const {
    std::scoped_lock lock(FOEWindowsLock);
    return FOEWindows;
}

}  // namespace tray
