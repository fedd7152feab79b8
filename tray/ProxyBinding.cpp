#include "tray/ProxyBinding.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/ControlSocket.h"

namespace tray {

namespace {
constexpr const char* kProxyStartFailed =
    "The mail proxy could not start: the local POP3 port may be in use by another program or not permitted, "
    "or the mail tables cannot be opened.";
// When the user's own varnokd serves the mail already (its control socket answers), followed by its pid.
constexpr const char* kVarnokdRuns = "The mail proxy could not start: your own varnokd (process ";
constexpr const char* kVarnokdStopHint =
    ") serves your mail already on the local POP3 port. Stop it with\n\n"
    "    systemctl --user stop varnokd\n\n"
    "(and systemctl --user disable varnokd so that it does not start with your next log-in), then start Varnok "
    "Tray again. Or keep varnokd and leave the tray program out.";

// Why the proxy did not start, as plainly as can be told.
std::string StartFailure() {
    const std::optional<std::string> who =
        platform::AskControl("hello", platform::ControlSocketPath(), platform::kControlWaitMs);
    const std::string prefix = "ok varnokd ";
    if (who && who->starts_with(prefix)) return kVarnokdRuns + who->substr(prefix.size()) + kVarnokdStopHint;
    return kProxyStartFailed;
}
}  // namespace

TProxyBinding::~TProxyBinding() { Unload(); }

bool TProxyBinding::Load(const std::string& programDir) {
    std::unique_ptr<platform::TLibrary> library = platform::TLibrary::Load(programDir + kVarnokFileName);
    if (!library) return false;
    bool all = true;
#define VARNOK_TRAY_PROXY_BIND(name, result, args) all = library->Bind(#name, name) && all;
    VARNOK_PROXY_EXPORTS(VARNOK_TRAY_PROXY_BIND)
#undef VARNOK_TRAY_PROXY_BIND
    if (!all) {
        Forget();
        return false;
    }
    FLibrary = std::move(library);
    if (!BoolArg(StartPop3())) {
        // Let the proxy free whatever it made before it failed; StopPop3 of a proxy that is not running
        // does nothing.
        Unload();
        throw TProxyStartError(StartFailure());
    }
    return true;
}

void TProxyBinding::Unload() {
    if (!FLibrary) return;
    StopPop3();
    Forget();
    FLibrary.reset();
}

void TProxyBinding::Forget() {
#define VARNOK_TRAY_PROXY_FORGET(name, result, args) name = nullptr;
    VARNOK_PROXY_EXPORTS(VARNOK_TRAY_PROXY_FORGET)
#undef VARNOK_TRAY_PROXY_FORGET
}

std::vector<TAccountMenuItem> TProxyBinding::Accounts() {
    std::vector<TAccountMenuItem> items;
    if (!FLibrary) return items;
    if (const TAccountMenuList* list = GetAccounts(); list != nullptr && list->Items != nullptr) {
        for (int32_t i = 0; i < list->Count; ++i) {
            const AccountMenuEntry* entry = list->Items[i];
            if (entry == nullptr) continue;
            std::size_t length = std::min<std::size_t>(entry->Description[0], kAccountMenuDescriptionMax);
            items.push_back({entry->ID, std::string(reinterpret_cast<const char*>(entry->Description + 1), length)});
        }
    }
    EraseAccounts();
    return items;
}

std::string TProxyBinding::FetchFailure(int32_t accountId) {
    if (!FLibrary) return {};
    // The first call learns the length; a reason that grew in between is asked for again.
    std::string reason;
    for (int32_t length = GetFetchFailure(accountId, nullptr, 0); length > 0;) {
        reason.resize(static_cast<std::size_t>(length) + 1);
        const int32_t now = GetFetchFailure(accountId, reason.data(), length + 1);
        if (now <= length) {
            reason.resize(static_cast<std::size_t>(std::min(now, length)));
            return reason;
        }
        length = now;
    }
    return {};
}

}  // namespace tray
