#pragma once
// The connection point of one event interface, as an object that fires events keeps it (the mail client's
// objects, the add-in's form controls): the sinks advised to it, each taken through that interface, and the
// firing of an event at all of them.
//
// Thread-safety: apartment-threaded.

#include <cstdint>
#include <vector>

#include "outlook/com/Automation.h"

namespace com {

class TConnectionPoint : public IConnectionPoint {
public:
    explicit TConnectionPoint(const GUID& eventInterface) : FEventInterface(eventInterface) {}

    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;

    const GUID& EventInterface() const { return FEventInterface; }
    // The sinks advised now.
    int Connections() const { return static_cast<int>(FSinks.size()); }
    // Calls Invoke on every sink advised now, in the order they were advised, each held for its call: a sink
    // may unadvise itself or others meanwhile. The first failure a sink answers, else S_OK.
    HRESULT Fire(DISPID dispId, DISPPARAMS* params);

protected:
    ~TConnectionPoint() = default;
    void* FindInterface(const GUID& iid);

private:
    struct TSink {
        uint32_t Cookie;
        TComPtr<IDispatch> Events;
    };
    GUID FEventInterface;
    uint32_t FLastCookie = 0;
    std::vector<TSink> FSinks;
};

}  // namespace com
