#include "platform/X11WindowSystem.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

#include "platform/Text.h"

namespace platform {

namespace {

// Windows of other programs may vanish between two requests; the errors that this causes (BadWindow and
// the like) must not reach Xlib's default handler, which ends the program. The handler is process-wide, so
// it is only in place while this connection works, and everything is synced before it is put back.
class TIgnoreXErrors {
public:
    explicit TIgnoreXErrors(Display* display) : FDisplay(display) {
        XSync(FDisplay, False);
        sErrorSeen = false;
        FPrevious = XSetErrorHandler(Ignore);
    }
    ~TIgnoreXErrors() {
        XSync(FDisplay, False);
        XSetErrorHandler(FPrevious);
    }
    TIgnoreXErrors(const TIgnoreXErrors&) = delete;
    TIgnoreXErrors& operator=(const TIgnoreXErrors&) = delete;

    // True when a request since the guard was made has failed.
    bool ErrorSeen() {
        XSync(FDisplay, False);
        return sErrorSeen;
    }

private:
    static int Ignore(Display*, XErrorEvent*) {
        sErrorSeen = true;
        return 0;
    }
    // Set by the handler; only the main thread talks to the display while a guard is in place.
    static inline bool sErrorSeen = false;
    Display* FDisplay;
    XErrorHandler FPrevious;
};

class TX11WindowSystem final : public TWindowSystem {
public:
    explicit TX11WindowSystem(Display* display) : FDisplay(display) {
        FMessageAtom = XInternAtom(FDisplay, kWindowMessageAtom, False);
        // An input-only window that is never mapped: it exists to be addressed by messages.
        XSetWindowAttributes attributes{};
        FMessageWindow = XCreateWindow(FDisplay, DefaultRootWindow(FDisplay), -1, -1, 1, 1, 0, CopyFromParent,
                                       InputOnly, CopyFromParent, 0, &attributes);
        XFlush(FDisplay);
    }
    ~TX11WindowSystem() override {
        XDestroyWindow(FDisplay, FMessageWindow);
        XCloseDisplay(FDisplay);
    }
    TX11WindowSystem(const TX11WindowSystem&) = delete;
    TX11WindowSystem& operator=(const TX11WindowSystem&) = delete;

    TWindowHandle FindTopLevelWindow(std::string_view className) override {
        TIgnoreXErrors guard(FDisplay);
        for (int screen = 0; screen < ScreenCount(FDisplay); ++screen) {
            for (Window top : Children(RootWindow(FDisplay, screen))) {
                std::optional<std::string> topClass = ClassOf(top);
                if (topClass) {
                    if (EqualsNoCase(*topClass, className)) return static_cast<TWindowHandle>(top);
                    continue;
                }
                // A reparenting window manager puts each program's top-level window inside a frame of its
                // own, which carries no class.
                for (Window client : Children(top))
                    if (std::optional<std::string> clientClass = ClassOf(client);
                        clientClass && EqualsNoCase(*clientClass, className))
                        return static_cast<TWindowHandle>(client);
            }
        }
        return 0;
    }

    std::string WindowClassName(TWindowHandle window) override {
        if (window == 0) return {};
        TIgnoreXErrors guard(FDisplay);
        return ClassOf(window).value_or(std::string());
    }

    TWindowHandle MessageWindow() const override { return static_cast<TWindowHandle>(FMessageWindow); }
    int EventFd() const override { return ConnectionNumber(FDisplay); }

    std::vector<TWindowMessage> TakeMessages() override {
        std::vector<TWindowMessage> messages;
        while (XPending(FDisplay) > 0) {
            XEvent event;
            XNextEvent(FDisplay, &event);
            const XClientMessageEvent& client = event.xclient;
            if (event.type != ClientMessage || client.window != FMessageWindow || client.message_type != FMessageAtom ||
                client.format != 32)
                continue;
            messages.push_back({static_cast<uint32_t>(client.data.l[0]), static_cast<int32_t>(client.data.l[1]),
                                static_cast<int32_t>(client.data.l[2])});
        }
        return messages;
    }

    bool PostWindowMessage(TWindowHandle window, const TWindowMessage& message) override {
        if (window == 0) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = FMessageAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(message.Message);
        event.xclient.data.l[1] = message.WParam;
        event.xclient.data.l[2] = message.LParam;
        TIgnoreXErrors guard(FDisplay);
        Status sent = XSendEvent(FDisplay, window, False, NoEventMask, &event);
        return sent != 0 && !guard.ErrorSeen();
    }

private:
    std::vector<Window> Children(Window parent) {
        Window root = 0, ignoredParent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (XQueryTree(FDisplay, parent, &root, &ignoredParent, &children, &count) == 0) return result;
        result.assign(children, children + count);
        if (children != nullptr) XFree(children);
        return result;
    }

    // The class part of WM_CLASS; nothing when the window has none or no longer exists.
    std::optional<std::string> ClassOf(Window window) {
        XClassHint hint{};
        if (XGetClassHint(FDisplay, window, &hint) == 0) return std::nullopt;
        std::optional<std::string> result;
        if (hint.res_class != nullptr) result = std::string(hint.res_class);
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        return result;
    }

    Display* FDisplay;
    Atom FMessageAtom = 0;
    Window FMessageWindow = 0;
};

}  // namespace

std::unique_ptr<TWindowSystem> OpenX11WindowSystem(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (display == nullptr) return nullptr;
    return std::make_unique<TX11WindowSystem>(display);
}

std::unique_ptr<TWindowSystem> OpenWindowSystem() {
    if (std::unique_ptr<TWindowSystem> x11 = OpenX11WindowSystem()) return x11;
    return NullWindowSystem();
}

}  // namespace platform
