#pragma once
// The tray program's binding of the mail proxy library (libvarnok.so from the program's own folder) and its
// eleven exports. No Qt.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "libvarnok/VarnokApi.h"
#include "platform/Loader.h"

namespace tray {

// One account of the Check submenu, copied out of the proxy's list.
struct TAccountMenuItem {
    int32_t ID = 0;
    std::string Description;  // the proxy's bytes, at most 80
    bool operator==(const TAccountMenuItem&) const = default;
};

// The proxy library loaded and bound but StartPop3 answered false (the local POP3 port taken, the mail tables
// unusable).
class TProxyStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The loaded proxy and its exports. Main thread only, like the exports themselves.
class TProxyBinding {
public:
    TProxyBinding() = default;
    // Unloads (see Unload).
    ~TProxyBinding();
    TProxyBinding(const TProxyBinding&) = delete;
    TProxyBinding& operator=(const TProxyBinding&) = delete;

    // Loads kVarnokFileName from `programDir` (with its trailing separator) and binds the eleven exports by
    // name; when all are there, starts the proxy. False when the library cannot be loaded or lacks an export:
    // nothing stays loaded then. Throws TProxyStartError when StartPop3 fails; the library is stopped and
    // unloaded first.
    // REQUIRES: !Loaded()
    bool Load(const std::string& programDir);
    bool Loaded() const { return FLibrary != nullptr; }
    // StopPop3, then unloads the library. Nothing when not loaded.
    void Unload();

    // The proxy's accounts, in the proxy's order: GetAccounts, copied, then EraseAccounts. Empty when not
    // loaded.
    std::vector<TAccountMenuItem> Accounts();
    // Why the last fetch of the account failed (GetFetchFailure, whole); empty when it went well, when none has
    // ended, and when not loaded.
    std::string FetchFailure(int32_t accountId);

    // The bound exports; null while not loaded.
#define VARNOK_TRAY_PROXY_FIELD(name, result, args) T##name##Proc name = nullptr;
    VARNOK_PROXY_EXPORTS(VARNOK_TRAY_PROXY_FIELD)
#undef VARNOK_TRAY_PROXY_FIELD

private:
    void Forget();

    std::unique_ptr<platform::TLibrary> FLibrary;
};

}  // namespace tray
