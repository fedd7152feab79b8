#pragma once
// The host's Extended MAPI library, libMAPI32.so: the four functions that add-ins bind by name (declared in
// outlook/model/Mapi.h), and what the host itself uses of it: the buffer allocator of its message objects
// and the count of calls, through which the host's tests see what an add-in did.
//
// Thread-safety: the mail client's one thread; the counts are plain values.

#include <cstdint>

#include "outlook/com/Com.h"
#include "outlook/model/Mapi.h"

namespace mapi {

// The calls made since the library was loaded, and what is open now.
struct TMapiCallCounts {
    int Initialize = 0;
    int Uninitialize = 0;
    int GetOneProp = 0;
    int FreeBuffer = 0;
    // MAPIInitialize calls not yet matched by MAPIUninitialize.
    int OpenSessions = 0;
    // Buffers of MAPIAllocateBuffer not yet given back.
    int OpenBuffers = 0;
};

}  // namespace mapi

VARNOK_COM_EXPORT com::HRESULT MAPIInitialize(void* mapiInit);
VARNOK_COM_EXPORT void MAPIUninitialize();
VARNOK_COM_EXPORT com::HRESULT HrGetOneProp(mapi::IMAPIProp* prop, uint32_t propTag, mapi::SPropValue** value);
VARNOK_COM_EXPORT uint32_t MAPIFreeBuffer(void* buffer);
// A buffer of `size` bytes for values handed to a caller, who gives it back with MAPIFreeBuffer.
VARNOK_COM_EXPORT com::HRESULT MAPIAllocateBuffer(uint32_t size, void** buffer);
VARNOK_COM_EXPORT const mapi::TMapiCallCounts* MAPIHostCallCounts();
