#pragma once
// What the tray tests share: an X server of their own (Xvfb), windows of "other programs" on it, and program
// folders that hold copies of the test libraries (and of TessaryTray) as an installation would.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

typedef struct _XDisplay Display;

namespace traytest {

// The test libraries, relative to the build's tray-fixtures folder.
inline constexpr const char* kFullProxy = "full/libvarnok.so";
inline constexpr const char* kProxyWithoutGetSuspendState = "incomplete/libvarnok.so";
inline constexpr const char* kFullPlugin = "full/libvarnokOE.so";
inline constexpr const char* kPluginWithoutFinalizeDLL = "incomplete/libvarnokOE.so";

// Xvfb on a free display number, ended at the end of the scope.
class TXvfb {
public:
    TXvfb();
    ~TXvfb();
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;
    // ":N"; empty when Xvfb could not be started (the test then skips).
    const std::string& DisplayName() const { return FDisplay; }

private:
    pid_t FPid = -1;
    std::string FDisplay;
};

// A mapped top-level window of another program, with WM_CLASS (instance "msimn", `className`), on a
// connection of its own. With `framed` it sits inside a frame window without a class, as a reparenting window
// manager puts it.
class TTestWindow {
public:
    TTestWindow(const std::string& displayName, const std::string& className, bool framed = false);
    ~TTestWindow();
    TTestWindow(const TTestWindow&) = delete;
    TTestWindow& operator=(const TTestWindow&) = delete;
    uint32_t Handle() const { return FWindow; }
    // Ends the "program": its connection closes and the server destroys its windows.
    void Close();

private:
    Display* FDisplay = nullptr;
    uint32_t FWindow = 0;
};

// A program folder of its own holding copies of test libraries and of files of the build (TessaryTray, the
// real libraries), as an installation would. The test libraries record their calls in the folder's
// fixture.log.
class TProgramDir {
public:
    explicit TProgramDir(const std::vector<std::string>& fixtures, const std::vector<std::string>& built = {});
    // The folder with its trailing separator.
    std::string Path() const { return FDir.Path() + "/"; }
    std::string LogPath() const { return FDir.File("fixture.log"); }
    // The calls recorded so far, one a line.
    std::vector<std::string> Log() const;

private:
    testsupport::TTempDir FDir;
};

// The build's copy of a test library.
std::string FixtureFile(const std::string& relative);

}  // namespace traytest
