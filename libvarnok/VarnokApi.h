#pragma once
// The boundary of the mail proxy library (libvarnok.so): its eleven exports, the account list that GetAccounts
// hands out and its 85-byte entries. The tray program includes this header and nothing else of the proxy.
//
// The exports are meant to be called from one thread, the host program's main thread. None lets a failure
// escape, with one exception kept from the original design: StartPop3 fails when the local POP3 port cannot
// be had; it reports that by its result (see below) rather than by an exception.

#include <cstddef>
#include <cstdint>

#include "engine/VarnokEngineApi.h"

// The library's file name, looked up in the folder of the host program.
inline constexpr const char* kVarnokFileName = "libvarnok.so";

#pragma pack(push, 1)
// One account of the tray's account menu (85 bytes).
struct AccountMenuEntry {
    int32_t ID;               // accounts.ID
    uint8_t Description[81];  // short string of at most 80 characters
};
#pragma pack(pop)
static_assert(sizeof(AccountMenuEntry) == 85);
static_assert(offsetof(AccountMenuEntry, Description) == 4);

inline constexpr std::size_t kAccountMenuDescriptionMax = 80;

// The list that GetAccounts hands out: a count, then an array of that many entry addresses, in the
// platform's natural alignment. Made and freed by the proxy library only (EraseAccounts).
struct TAccountMenuList {
    int32_t Count;
    AccountMenuEntry** Items;
};

// The exports, in the order in which the tray binds them. StartPop3 answers a 32-bit Boolean: false when
// the proxy could not start (the local POP3 port taken, the mail tables unusable); the host may ignore it.
// GetFetchFailure tells why the last fetch of account AccountID failed ("account 3 (pop.example.org): the
// server refused the login"): it copies that text (UTF-8) into Reason, cut to Size - 1 bytes and ended by a
// NUL byte, and answers the text's whole length in bytes; it answers 0 (and writes an empty text) when the
// last fetch of the account went well or none has ended since StartPop3. The caller owns Reason; Reason
// may be null when Size is 0. The tray polls it as it polls GetImageState.
#define VARNOK_PROXY_EXPORTS(X)                \
    X(StartPop3, TBool32, (void))              \
    X(StopPop3, void, (void))                  \
    X(ShowScreen, void, (uint32_t Handle))     \
    X(CheckAll, void, (void))                  \
    X(CheckAccount, void, (int32_t AccountID)) \
    X(Suspend, void, (TBool32 State))          \
    X(GetAccounts, TAccountMenuList*, (void))  \
    X(EraseAccounts, void, (void))             \
    X(GetImageState, int32_t, (void))          \
    X(GetSuspendState, TBool32, (void))        \
    X(GetFetchFailure, int32_t, (int32_t AccountID, char* Reason, int32_t Size))

#define VARNOK_PROXY_PROC_TYPE(name, result, args) using T##name##Proc = result(VARNOK_STDCALL*) args;
VARNOK_PROXY_EXPORTS(VARNOK_PROXY_PROC_TYPE)
#undef VARNOK_PROXY_PROC_TYPE

#ifdef VARNOK_PROXY_BUILD
#define VARNOK_PROXY_DECLARE(name, result, args) VARNOK_EXPORT result VARNOK_STDCALL name args;
VARNOK_PROXY_EXPORTS(VARNOK_PROXY_DECLARE)
#undef VARNOK_PROXY_DECLARE
#endif
