#pragma once
// The COM-style binary interface between the mail client and its add-ins on Linux: GUIDs, result codes,
// IUnknown and the class factory, as the component object model defines them, reduced to what the add-in
// and its host use. An interface is a struct of pure virtual functions; a pointer to it crosses a library
// boundary and is called through its virtual table, whose layout (single inheritance, slots in declaration
// order) the C++ ABI of the platform fixes. Nothing but plain types and interface pointers crosses, and no
// exception: every method answers an HRESULT.
//
// Thread-safety: the objects of both sides are apartment-threaded; every call is made on the thread that
// created the object.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#define VARNOK_COM_EXPORT extern "C" __attribute__((visibility("default")))

namespace com {

using HRESULT = int32_t;

// A 128-bit identifier of a class or an interface, written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};

namespace detail {
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The value of the `count` hex digits at `text[at]`, or nothing when one is not a hex digit.
constexpr std::optional<uint32_t> HexValue(std::string_view text, std::size_t at, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        int digit = HexDigit(text[i]);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}
}  // namespace detail

// Reads the registry form of a GUID, braces included, hex digits in either case; nothing for anything else.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return std::nullopt;
    // Where each of the eleven fields starts and how many hex digits it has.
    constexpr std::pair<std::size_t, std::size_t> kFields[] = {{1, 8},  {10, 4}, {15, 4}, {20, 2}, {22, 2}, {25, 2},
                                                               {27, 2}, {29, 2}, {31, 2}, {33, 2}, {35, 2}};
    uint32_t values[11] = {};
    for (std::size_t i = 0; i < 11; ++i) {
        std::optional<uint32_t> value = detail::HexValue(text, kFields[i].first, kFields[i].second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    GUID guid{values[0], static_cast<uint16_t>(values[1]), static_cast<uint16_t>(values[2]), {}};
    for (std::size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(values[3 + i]);
    return guid;
}

// A GUID written in the source as the registry writes it; a malformed text does not compile.
consteval GUID MakeGuid(std::string_view text) { return ParseGuid(text).value(); }

// The registry form: braces, upper-case hex digits.
std::string GuidToString(const GUID& guid);

// Result codes. A code below zero is a failure.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

constexpr bool Failed(HRESULT result) { return result < 0; }
constexpr bool Succeeded(HRESULT result) { return result >= 0; }

// A failure inside one side of the boundary, carrying the code that the operation answers with.
class TComError : public std::runtime_error {
public:
    explicit TComError(HRESULT code);
    HRESULT Code() const { return FCode; }

private:
    HRESULT FCode;
};

// Throws TComError for a failure code; gives a success code back.
inline HRESULT Check(HRESULT result) {
    if (Failed(result)) throw TComError(result);
    return result;
}

// Runs `operation` and turns whatever it throws into a failure code: the code of a TComError, E_FAIL for
// any other exception. This is how every method and entry point keeps failures on its own side.
template <class TOperation>
HRESULT Guarded(TOperation&& operation) noexcept {
    try {
        operation();
        return S_OK;
    } catch (const TComError& error) {
        return error.Code();
    } catch (...) {
        return E_FAIL;
    }
}

// The root of every interface. An object counts its references; the last Release frees it.
struct IUnknown {
    static constexpr GUID IID = MakeGuid("{00000000-0000-0000-C000-000000000046}");
    // Gives the object's interface `iid` in `object` with a reference added, or E_NOINTERFACE (and null).
    virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// Makes the objects of one class.
struct IClassFactory : IUnknown {
    static constexpr GUID IID = MakeGuid("{00000001-0000-0000-C000-000000000046}");
    // A new object, asked for its interface `iid`. `outer` must be null: no class here aggregates.
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;
    // A non-zero `lock` keeps the library loaded until a matching call with zero.
    virtual HRESULT LockServer(int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The entry points of an in-process server, bound by name by whoever loads it.
using TDllGetClassObject = HRESULT (*)(const GUID& classId, const GUID& iid, void** object);
using TDllCanUnloadNow = HRESULT (*)();
using TDllRegisterServer = HRESULT (*)();
using TDllUnregisterServer = HRESULT (*)();

// An owning interface pointer: it holds one reference and releases it when it goes.
template <class T>
class TComPtr {
public:
    TComPtr() = default;
    TComPtr(std::nullptr_t) {}
    // Adds a reference of its own to `pointer`.
    explicit TComPtr(T* pointer) : FPointer(pointer) {
        if (FPointer != nullptr) FPointer->AddRef();
    }
    TComPtr(const TComPtr& other) : TComPtr(other.FPointer) {}
    TComPtr(TComPtr&& other) noexcept : FPointer(std::exchange(other.FPointer, nullptr)) {}
    // From a pointer to a derived interface or class.
    template <class U>
    TComPtr(const TComPtr<U>& other) : TComPtr(static_cast<T*>(other.Get())) {}
    ~TComPtr() { Reset(); }
    TComPtr& operator=(TComPtr other) noexcept {
        std::swap(FPointer, other.FPointer);
        return *this;
    }

    // Takes over a reference that the caller owns.
    static TComPtr Attach(T* pointer) {
        TComPtr result;
        result.FPointer = pointer;
        return result;
    }

    T* Get() const { return FPointer; }
    T* operator->() const { return FPointer; }
    T& operator*() const { return *FPointer; }
    explicit operator bool() const { return FPointer != nullptr; }

    void Reset() {
        if (T* pointer = std::exchange(FPointer, nullptr)) pointer->Release();
    }
    // For an out parameter: releases what is held and gives the slot to fill.
    T** Put() {
        Reset();
        return &FPointer;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

private:
    T* FPointer = nullptr;
};

// The object's interface `T`, or null when it has none (or `object` is null).
template <class T, class U>
TComPtr<T> QueryAs(U* object) {
    TComPtr<T> result;
    if (object != nullptr) object->QueryInterface(T::IID, result.PutVoid());
    return result;
}

// The same, throwing TComError when the object lacks the interface.
template <class T, class U>
TComPtr<T> QueryOrThrow(U* object) {
    if (object == nullptr) throw TComError(E_POINTER);
    TComPtr<T> result;
    Check(object->QueryInterface(T::IID, result.PutVoid()));
    return result;
}

}  // namespace com
