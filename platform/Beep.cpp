/*
 * Holds one replaceable beep handler behind a mutex; Beep runs it, or Say when none is set.
 */
#include "platform/Beep.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex gBeepLock;
TBeepHandler gHandler;  // guarded by gBeepLock
}  // namespace

void SetBeepHandler(TBeepHandler handler) {
    std::scoped_lock lock(gBeepLock);
    gHandler = std::move(handler);
}

void Beep(const std::string& reason) {
    TBeepHandler handler;
    {
        std::scoped_lock lock(gBeepLock);
        // The handler is copied under the lock and called outside it, so a handler may call
        // SetBeepHandler without deadlock.
        handler = gHandler;
    }
    if (handler)
        handler(reason);
    else
        Say(reason);
}

void Say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str()); }

}  // namespace platform
