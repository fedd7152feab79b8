/*
 * Opens a library with dlopen, runs its optional start-up export and keeps the handle; the
 * destructor runs the optional shutdown export, then closes it.
 */
#include "platform/Loader.h"

#include <dlfcn.h>

#include <cstdint>

namespace platform {

namespace {
using TStartup = int32_t (*)();
using TShutdown = void (*)();
}  // namespace

std::unique_ptr<TLibrary> TLibrary::Load(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    // A missing start-up export counts as success; only one that is present and returns 0 fails
    // the load.
    if (auto startup = reinterpret_cast<TStartup>(dlsym(handle, kLibraryStartupName))) {
        if (startup() == 0) {
            dlclose(handle);
            return nullptr;
        }
    }
    return std::unique_ptr<TLibrary>(new TLibrary(handle));
}

TLibrary::~TLibrary() {
    if (auto shutdown = reinterpret_cast<TShutdown>(dlsym(FHandle, kLibraryShutdownName))) shutdown();
    dlclose(FHandle);
}

void* TLibrary::Symbol(const char* name) const { return dlsym(FHandle, name); }

}  // namespace platform
