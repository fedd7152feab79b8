/*
 * Keeps the sinks of one event interface, each as an IDispatch pointer tagged with a cookie.
 * Advise queries the sink for the event interface and hands out the next cookie (1, 2, 3, …).
 * Unadvise drops the entry with that cookie. Fire invokes every entry of a copy of the list.
 */
#include "outlook/com/ConnectionPoint.h"

#include <algorithm>

#include "outlook/com/ComObject.h"

namespace com {

HRESULT TConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    TComPtr<IDispatch> events;
    // A sink that reports success but gives a null pointer is refused in the same way as one that
    // fails.
    if (Failed(sink->QueryInterface(FEventInterface, events.PutVoid())) || !events) return CONNECT_E_CANNOTCONNECT;
    *cookie = ++FLastCookie;
    FSinks.push_back({*cookie, events});
    return S_OK;
}

HRESULT TConnectionPoint::Unadvise(uint32_t cookie) {
    auto found = std::find_if(FSinks.begin(), FSinks.end(), [&](const TSink& sink) { return sink.Cookie == cookie; });
    if (found == FSinks.end()) return CONNECT_E_NOCONNECTION;
    FSinks.erase(found);
    return S_OK;
}

HRESULT TConnectionPoint::Fire(DISPID dispId, DISPPARAMS* params) {
    const std::vector<TSink> sinks = FSinks;
    HRESULT first = S_OK;
    for (const TSink& sink : sinks) {
        const HRESULT result = sink.Events->Invoke(dispId, params, nullptr);
        if (Failed(result) && first == S_OK) first = result;
    }
    return first;
}

void* TConnectionPoint::FindInterface(const GUID& iid) { return Offer<IUnknown, IConnectionPoint>(this, iid); }

}  // namespace com
