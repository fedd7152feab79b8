/*
 * Supplies the TWindowSystem for programs without a display. Every lookup gives 0 or an empty
 * class, no message ever arrives, and every post reports failure.
 */
#include "platform/WindowSystem.h"

namespace platform {

namespace {

class TNullWindowSystem final : public TWindowSystem {
public:
    TWindowHandle FindTopLevelWindow(std::string_view) override { return 0; }
    std::string WindowClassName(TWindowHandle) override { return {}; }
    TWindowHandle MessageWindow() const override { return 0; }
    // -1 tells callers there is no descriptor to wait on.
    int EventFd() const override { return -1; }
    std::vector<TWindowMessage> TakeMessages() override { return {}; }
    bool PostWindowMessage(TWindowHandle, const TWindowMessage&) override { return false; }
};

}  // namespace

std::unique_ptr<TWindowSystem> NullWindowSystem() { return std::make_unique<TNullWindowSystem>(); }

}  // namespace platform
