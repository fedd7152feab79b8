#pragma once
// The implementation side of COM objects: reference counting and QueryInterface, shared by the add-in and
// the host. A class implements its interfaces' methods and a FindInterface that names the interfaces it
// gives; TComObject<Class> adds the counting, and MakeComObject makes one.
//
//   class TThing : public om::Items, public com::IConnectionPointContainer {
//   protected:
//       void* FindInterface(const com::GUID& iid) {
//           if (void* found = com::Offer<com::IUnknown, com::IDispatch, om::Items>(static_cast<om::Items*>(this), iid))
//               return found;
//           return com::Offer<com::IConnectionPointContainer>(this, iid);
//       }
//   };
//
// Thread-safety: apartment-threaded objects; the count of live objects is atomic.

#include <atomic>
#include <utility>

#include "outlook/com/Com.h"

namespace com {

// The objects made by MakeComObject in this library that are still alive, class factories included.
int LiveObjects();

namespace detail {
void ObjectMade();
void ObjectFreed();
}  // namespace detail

// The first of the interfaces `Is` whose IID is `iid`, reached from `self`; null when none is.
template <class... Is, class Self>
void* Offer(Self* self, const GUID& iid) {
    void* found = nullptr;
    ((found = (found == nullptr && iid == Is::IID) ? static_cast<void*>(static_cast<Is*>(self)) : found), ...);
    return found;
}

// A `Base` with its reference count. `Base` provides the interfaces' methods and FindInterface.
template <class Base>
class TComObject final : public Base {
public:
    template <class... TArgs>
    explicit TComObject(TArgs&&... args) : Base(std::forward<TArgs>(args)...) {
        detail::ObjectMade();
    }
    ~TComObject() { detail::ObjectFreed(); }

    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = Base::FindInterface(iid);
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++FReferences; }
    uint32_t Release() override {
        uint32_t left = --FReferences;
        if (left == 0) delete this;
        return left;
    }

private:
    uint32_t FReferences = 0;
};

// A new object of class `Base`, held by the pointer returned.
template <class Base, class... TArgs>
TComPtr<Base> MakeComObject(TArgs&&... args) {
    return TComPtr<Base>(new TComObject<Base>(std::forward<TArgs>(args)...));
}

}  // namespace com
