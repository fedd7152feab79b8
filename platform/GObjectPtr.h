#pragma once
// An owning pointer to a GLib object (GMime's streams, parsers and messages): the object is unreferenced when
// the pointer goes. For the code that reads mail with GMime, in the proxy and in the engine.

#include <glib-object.h>

#include <memory>

namespace platform {

template <typename T>
struct TGObjectUnref {
    void operator()(T* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using TGPtr = std::unique_ptr<T, TGObjectUnref<T>>;

}  // namespace platform
