#pragma once
// What the tray program asks of the desktop's windows: find a top-level window of another program by its
// class, tell a window's class, and receive window messages that a plug-in posts to the tray. On X11 the
// class is the class part of a window's WM_CLASS; a message is a ClientMessage (below). Where there is no
// display, the null window system finds nothing and receives nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A window of the desktop; 0 is none. X11 window ids fit in 29 bits.
using TWindowHandle = uint32_t;

// A window message: its number and two arguments.
//
// On X11 a message travels as a ClientMessage event sent to the receiving window with no event mask (so it
// reaches the program that made the window): message_type the atom kWindowMessageAtom, format 32, data.l[0]
// the message number, data.l[1] and data.l[2] the two arguments.
struct TWindowMessage {
    uint32_t Message = 0;
    int32_t WParam = 0;
    int32_t LParam = 0;
    bool operator==(const TWindowMessage&) const = default;
};

inline constexpr const char* kWindowMessageAtom = "_VARNOK_WINDOW_MESSAGE";

// One connection to the desktop's windows. Not thread-safe: use it from one thread.
class TWindowSystem {
public:
    virtual ~TWindowSystem() = default;

    // The first top-level window whose class is `className` (letters compared without regard to case), or 0.
    virtual TWindowHandle FindTopLevelWindow(std::string_view className) = 0;
    // The class of `window`; empty when the window no longer exists or has none.
    virtual std::string WindowClassName(TWindowHandle window) = 0;

    // The window that receives this program's messages (made with the connection, never shown), or 0.
    virtual TWindowHandle MessageWindow() const = 0;
    // A descriptor that becomes readable when messages may have arrived; -1 when none ever arrive.
    virtual int EventFd() const = 0;
    // The messages that arrived for MessageWindow() since the last call, in order. Never blocks.
    virtual std::vector<TWindowMessage> TakeMessages() = 0;
    // Posts `message` to `window` (of this program or another) without waiting; false when it was not sent.
    virtual bool PostWindowMessage(TWindowHandle window, const TWindowMessage& message) = 0;
};

// The window system of a program without a display: nothing to find, no messages.
std::unique_ptr<TWindowSystem> NullWindowSystem();

}  // namespace platform
