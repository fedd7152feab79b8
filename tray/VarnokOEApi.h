#pragma once
// The boundary of the Outlook Express plug-in (libvarnokOE.so), a library outside this system that lies in
// the tray program's folder. The tray loads it once for every Outlook Express main window it sees, calls
// InitializeDLL with that window, and calls FinalizeDLL and unloads it once for every WM_OEPLUGIN_DONE that
// the plug-in posts to the tray window it was given. The plug-in posts that message through the window
// system (platform/WindowSystem.h: on X11 a ClientMessage of type _VARNOK_WINDOW_MESSAGE with data.l[0] =
// 0x1401 sent to the tray window).

#include <cstdint>

#include "engine/VarnokEngineApi.h"

inline constexpr const char* kOEPluginFileName = "libvarnokOE.so";
inline constexpr const char* kInitializeDLLName = "InitializeDLL";
inline constexpr const char* kFinalizeDLLName = "FinalizeDLL";

// The plug-in is done with its window: the first user message number (0x0400) plus 0x1001.
inline constexpr uint32_t WM_OEPLUGIN_DONE = 0x1401;

// InitializeDLL(Outlook Express main window, tray window, Outlook Express major version).
using TInitializeDLLProc = void(VARNOK_STDCALL*)(uint32_t OEWindow, uint32_t TrayWindow, int32_t MajorVersion);
using TFinalizeDLLProc = void(VARNOK_STDCALL*)();
