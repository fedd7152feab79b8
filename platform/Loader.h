#pragma once
// The one loader for every run-time load of a library of the system (dlopen/dlsym).
//
// A library may export `LibraryStartup` (no arguments, 32-bit Boolean result, non-zero for success) and
// `LibraryShutdown` (no arguments, no result). The loader calls the first right after dlopen and the second
// right before dlclose; a start-up that answers false makes the load fail and the library is closed again.

#include <memory>
#include <string>

namespace platform {

inline constexpr const char* kLibraryStartupName = "LibraryStartup";
inline constexpr const char* kLibraryShutdownName = "LibraryShutdown";

// One loaded library. Not copyable; destroying it shuts the library down and closes it. Thread-safe for
// Symbol().
class TLibrary {
public:
    // Loads `fileName` (a path, or a bare name for the loader's search) and runs its start-up. Null when the
    // file cannot be loaded or its start-up fails.
    static std::unique_ptr<TLibrary> Load(const std::string& fileName);
    ~TLibrary();
    TLibrary(const TLibrary&) = delete;
    TLibrary& operator=(const TLibrary&) = delete;

    // The address of the export `name`, or null.
    void* Symbol(const char* name) const;

    // Binds the export `name` to a function pointer of type `F`; false (and `target` null) when it is missing.
    template <typename F>
    bool Bind(const char* name, F& target) const {
        target = reinterpret_cast<F>(Symbol(name));
        return target != nullptr;
    }

private:
    explicit TLibrary(void* handle) : FHandle(handle) {}
    void* FHandle;
};

}  // namespace platform
