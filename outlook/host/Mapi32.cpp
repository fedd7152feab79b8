/*
 * Implements the MAPI entry points and counts each call in the file-level gCounts, which
 * MAPIHostCallCounts hands out as a pointer. MAPIInitialize raises OpenSessions and
 * MAPIUninitialize lowers it. HrGetOneProp refuses reads while it is zero. MAPIAllocateBuffer
 * counts its calloc blocks as open, and FreeBlock counts them closed.
 */
#include "outlook/host/Mapi32.h"

#include <cstdlib>

namespace {
mapi::TMapiCallCounts gCounts;

constexpr com::HRESULT kOutOfMemory = static_cast<com::HRESULT>(0x8007000Eu);

void FreeBlock(void* buffer) {
    if (buffer == nullptr) return;
    // The count expects the block to come from MAPIAllocateBuffer.
    --gCounts.OpenBuffers;
    std::free(buffer);
}
}  // namespace

com::HRESULT MAPIInitialize(void*) {
    ++gCounts.Initialize;
    ++gCounts.OpenSessions;
    return com::S_OK;
}

void MAPIUninitialize() {
    ++gCounts.Uninitialize;
    // Surplus calls are counted but keep OpenSessions at zero.
    if (gCounts.OpenSessions > 0) --gCounts.OpenSessions;
}

com::HRESULT HrGetOneProp(mapi::IMAPIProp* prop, uint32_t propTag, mapi::SPropValue** value) {
    // Counted before the argument checks, so rejected calls show too.
    ++gCounts.GetOneProp;
    if (value == nullptr || prop == nullptr) return com::E_INVALIDARG;
    *value = nullptr;
    // A read outside a session is the caller's mistake, and the host's tests look for it.
    if (gCounts.OpenSessions == 0) return mapi::MAPI_E_NOT_INITIALIZED;
    // A one-tag array; GetProps fills a MAPIAllocateBuffer block, which the caller's
    // MAPIFreeBuffer later balances.
    mapi::SPropTagArray tags{1, {propTag}};
    uint32_t count = 0;
    mapi::SPropValue* values = nullptr;
    com::HRESULT result = prop->GetProps(&tags, 0, &count, &values);
    if (com::Failed(result)) return result;
    // A missing property can arrive as a PT_ERROR value with a success code; it becomes
    // MAPI_E_NOT_FOUND, and its block is freed here.
    if (count != 1 || values == nullptr || mapi::PropType(values[0].ulPropTag) == mapi::PT_ERROR) {
        FreeBlock(values);
        return mapi::MAPI_E_NOT_FOUND;
    }
    *value = values;
    return com::S_OK;
}

uint32_t MAPIFreeBuffer(void* buffer) {
    ++gCounts.FreeBuffer;
    FreeBlock(buffer);
    return 0;
}

com::HRESULT MAPIAllocateBuffer(uint32_t size, void** buffer) {
    if (buffer == nullptr) return com::E_INVALIDARG;
    *buffer = std::calloc(1, size == 0 ? 1 : size);
    if (*buffer == nullptr) return kOutOfMemory;
    ++gCounts.OpenBuffers;
    return com::S_OK;
}

const mapi::TMapiCallCounts* MAPIHostCallCounts() { return &gCounts; }
