// The exports of the proxy library. None lets a failure escape: each catches everything at its edge.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "libvarnok/VarnokApi.h"
#include "mainwindow/MainScreen.h"
#include "platform/ShortString.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"

namespace {

using proxy::TdmPop3Server;

// The library's single data module, from StartPop3 to StopPop3.
std::unique_ptr<TdmPop3Server> gServer;

// The list that the last GetAccounts handed out, with the entries it points to.
struct TAccountMenu {
    TAccountMenuList List{0, nullptr};
    std::vector<std::unique_ptr<AccountMenuEntry>> Entries;
    std::vector<AccountMenuEntry*> Pointers;
};
std::unique_ptr<TAccountMenu> gAccountMenu;

void StopEverything() {
    if (gServer) gServer->StopProxy();
    gServer.reset();
    // Rules that the main window handed on and that still wait reach the engine before it goes.
    shared::RuleQueue().Drain();
    shared::UnbindEngine();
}

}  // namespace

TBool32 VARNOK_STDCALL StartPop3(void) {
    try {
        if (gServer) return 1;
        // In a desktop host a failed fetch beeps as the desktop does.
        mainwindow::InstallDesktopBeep();
        proxy::ImageState = 0;
        proxy::FetchFailures.Clear();
        shared::BindEngine();
        shared::LoadEngineSettings();
        gServer = std::make_unique<TdmPop3Server>();
        gServer->StartProxy();
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnok: the mail proxy cannot start: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "varnok: the mail proxy cannot start\n");
    }
    try {
        StopEverything();
    } catch (...) {
        // Nothing more can be undone.
    }
    return 0;
}

void VARNOK_STDCALL StopPop3(void) {
    try {
        StopEverything();
    } catch (...) {
        // The proxy is gone as far as it could be taken down.
    }
}

void VARNOK_STDCALL ShowScreen(uint32_t Handle) {
    // The main window works on the running proxy's data module; without one there is nothing to show.
    if (gServer) mainwindow::ShowScreen(Handle, *gServer, {CheckAll, CheckAccount});
}

void VARNOK_STDCALL CheckAll(void) {
    try {
        if (!proxy::SuspendState && gServer) gServer->CheckAllAccounts();
    } catch (...) {
    }
}

void VARNOK_STDCALL CheckAccount(int32_t AccountID) {
    try {
        if (!proxy::SuspendState && gServer) gServer->CheckAccountById(AccountID);
    } catch (...) {
    }
}

void VARNOK_STDCALL Suspend(TBool32 State) { proxy::SuspendState = BoolArg(State); }

TAccountMenuList* VARNOK_STDCALL GetAccounts(void) {
    try {
        // A list that was not given back stays with its caller; it is not freed here.
        auto menu = std::make_unique<TAccountMenu>();
        if (gServer) {
            std::scoped_lock lock(gServer->DatabaseLock);
            SQLite::Statement query = gServer->Database().Prepare(TdmPop3Server::qryGetAccountList);
            while (query.executeStep()) {
                auto entry = std::make_unique<AccountMenuEntry>();
                entry->ID = query.getColumn("ID").getInt();
                platform::ToShortString(query.getColumn("Description").getString(), entry->Description,
                                        kAccountMenuDescriptionMax);
                menu->Pointers.push_back(entry.get());
                menu->Entries.push_back(std::move(entry));
            }
        }
        menu->List.Count = static_cast<int32_t>(menu->Pointers.size());
        menu->List.Items = menu->Pointers.data();
        if (gAccountMenu) (void)gAccountMenu.release();
        gAccountMenu = std::move(menu);
        return &gAccountMenu->List;
    } catch (...) {
        return nullptr;
    }
}

void VARNOK_STDCALL EraseAccounts(void) { gAccountMenu.reset(); }

int32_t VARNOK_STDCALL GetImageState(void) { return proxy::ImageState; }

TBool32 VARNOK_STDCALL GetSuspendState(void) { return proxy::SuspendState ? 1 : 0; }

int32_t VARNOK_STDCALL GetFetchFailure(int32_t AccountID, char* Reason, int32_t Size) {
    try {
        const std::string reason = proxy::FetchFailures.Of(AccountID);
        if (Reason != nullptr && Size > 0) {
            const std::size_t copied = std::min(reason.size(), static_cast<std::size_t>(Size) - 1);
            std::memcpy(Reason, reason.data(), copied);
            Reason[copied] = '\0';
        }
        return static_cast<int32_t>(reason.size());
    } catch (...) {
        return 0;
    }
}
