#include "platform/Beep.h"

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
        handler = gHandler;
    }
    if (handler)
        handler(reason);
    else
        std::fprintf(stderr, "varnok: %s\n", reason.c_str());
}

}  // namespace platform
