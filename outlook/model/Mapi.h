#pragma once
// Extended MAPI as the add-in uses it: a message's properties read one at a time by tag. The mail client
// provides the library (libMAPI32.so) with the four functions below; the add-in loads it by name and binds
// them by name.
//
// Usage: MAPIInitialize(nullptr) before the first read, then HrGetOneProp for each property and
// MAPIFreeBuffer for each value it gave, and MAPIUninitialize once done. A property is written on the message
// itself, with SetProps and then SaveChanges. Calls on the mail client's thread.

#include <cstdint>

#include "outlook/com/Com.h"

namespace mapi {

using com::HRESULT;

inline constexpr const char* kMapiFileName = "libMAPI32.so";

// A property tag: the property's number in the upper 16 bits, its type in the lower 16.
inline constexpr uint32_t PT_LONG = 0x0003;
inline constexpr uint32_t PT_ERROR = 0x000A;
inline constexpr uint32_t PT_STRING8 = 0x001E;
inline constexpr uint32_t PT_SYSTIME = 0x0040;
constexpr uint32_t PropType(uint32_t tag) { return tag & 0xFFFF; }
constexpr uint32_t ChangePropType(uint32_t tag, uint32_t type) { return (tag & 0xFFFF0000u) | type; }

inline constexpr uint32_t PR_SUBJECT = 0x0037001E;
inline constexpr uint32_t PR_RECEIVED_BY_EMAIL_ADDRESS = 0x0076001E;
inline constexpr uint32_t PR_SENDER_EMAIL_ADDRESS = 0x0C1F001E;
inline constexpr uint32_t PR_DISPLAY_TO = 0x0E04001E;
inline constexpr uint32_t PR_CREATION_TIME = 0x30070040;
// The Internet header of a received message, as its transport gave it.
inline constexpr uint32_t PR_TRANSPORT_MESSAGE_HEADERS = 0x007D001E;
// The message's plain-text body.
inline constexpr uint32_t PR_BODY = 0x1000001E;
// The add-in's own mark (PT_LONG, 1) on a message that it moved into its junk folder. Its number lies in the
// range that MAPI leaves to a message class for properties that are never transmitted.
inline constexpr uint32_t PR_VARNOK_MOVED = 0x7D010003;

// SaveChanges: the object stays open for more changes.
inline constexpr uint32_t KEEP_OPEN_READWRITE = 0x00000002;

inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
inline constexpr HRESULT MAPI_E_COLLISION = static_cast<HRESULT>(0x80040604u);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605u);
// GetProps gave some of the properties asked for; the others carry PT_ERROR.
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;

// A time as 100-nanosecond steps since 1 January 1601, UTC.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

struct SPropValue {
    uint32_t ulPropTag;
    uint32_t dwAlignPad;
    union {
        int32_t l;    // PT_LONG
        char* lpszA;  // PT_STRING8
        FILETIME ft;  // PT_SYSTIME
        HRESULT err;  // PT_ERROR
    } Value;
};

// The tags asked for; aulPropTag holds cValues entries.
struct SPropTagArray {
    uint32_t cValues;
    uint32_t aulPropTag[1];
};

struct IMAPIProp : com::IUnknown {
    static constexpr com::GUID IID = com::MakeGuid("{00020303-0000-0000-C000-000000000046}");
    // The values of `tags`, in their order, in one buffer of MAPIAllocateBuffer that the caller frees with
    // MAPIFreeBuffer. A property that is missing comes as PT_ERROR with the answer MAPI_W_ERRORS_RETURNED.
    virtual HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** values) = 0;
    // Sets the `count` values of `values`, each under its tag; they last once SaveChanges has been called.
    virtual HRESULT SetProps(uint32_t count, const SPropValue* values) = 0;
    virtual HRESULT SaveChanges(uint32_t flags) = 0;

protected:
    ~IMAPIProp() = default;
};

struct IMessage : IMAPIProp {
    static constexpr com::GUID IID = com::MakeGuid("{00020307-0000-0000-C000-000000000046}");

protected:
    ~IMessage() = default;
};

// The functions of libMAPI32.so that the add-in binds.
using TMAPIInitialize = HRESULT (*)(void* mapiInit);
using TMAPIUninitialize = void (*)();
// One property of `prop`; MAPI_E_NOT_FOUND when it has none; MAPI_E_NOT_INITIALIZED outside MAPIInitialize.
using THrGetOneProp = HRESULT (*)(IMAPIProp* prop, uint32_t propTag, SPropValue** value);
using TMAPIFreeBuffer = uint32_t (*)(void* buffer);

}  // namespace mapi
