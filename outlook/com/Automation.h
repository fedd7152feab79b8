#pragma once
// Automation over the COM-style interface: strings, a small VARIANT, a reduced IDispatch that is called by
// DISPID only, and connection points, through which an object calls the event sinks advised to it.
//
// Strings are 8-bit texts (UTF-8) ended by a zero byte. A BSTR is such a text allocated by SysAllocString on
// the C library's heap, which every library of the process shares: whoever receives one as an out value
// frees it with SysFreeString.

#include <cstdint>
#include <string>
#include <string_view>

#include "outlook/com/Com.h"

namespace com {

using BSTR = char*;
// A new string holding `text`; never null.
BSTR SysAllocString(std::string_view text);
void SysFreeString(BSTR text);
// Takes over `text` (which may be null) and gives its contents.
std::string TakeString(BSTR text);

// A 16-bit Boolean: -1 true, 0 false.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

using DISPID = int32_t;

enum VARTYPE : uint16_t {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_BYREF = 0x4000,
};

struct IDispatch;

// One value: empty, a 16-bit Boolean, a 16-bit or 32-bit integer, a string, a dispatch pointer, or a 16-bit
// Boolean or integer by reference (VT_BYREF | VT_BOOL, VT_BYREF | VT_I2), which the callee may write.
struct VARIANT {
    uint16_t vt = VT_EMPTY;
    union {
        VARIANT_BOOL boolVal;
        int16_t iVal;
        int16_t* piVal;
        int32_t lVal;
        BSTR bstrVal;
        IDispatch* pdispVal;
        VARIANT_BOOL* pboolVal;
    };
};

// Values that borrow what they hold: the caller keeps the string, the reference or the Boolean's storage.
VARIANT BorrowedVariant(IDispatch* value);
VARIANT BorrowedVariant(const char* value);
VARIANT BorrowedVariant(int32_t value);
VARIANT BorrowedVariant(VARIANT_BOOL* value);

// The arguments of a call, the last argument first (rgvarg[0] is the last one), as COM passes them.
struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;
    uint32_t cArgs = 0;
};

// The reduced dispatch interface: members are called by DISPID, with their arguments in a DISPPARAMS. The
// callee does not keep what the arguments hold beyond the call unless it adds references of its own.
struct IDispatch : IUnknown {
    static constexpr GUID IID = MakeGuid("{00020400-0000-0000-C000-000000000046}");
    // `result` may be null when the caller wants no result; the members here give none.
    virtual HRESULT Invoke(DISPID dispId, DISPPARAMS* params, VARIANT* result) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);

// Reads the arguments of an Invoke in their declared order; a missing argument throws TComError with
// DISP_E_BADPARAMCOUNT, one of the wrong type DISP_E_TYPEMISMATCH.
class TInvokeArgs {
public:
    explicit TInvokeArgs(const DISPPARAMS* params) : FParams(params) {}
    uint32_t Count() const { return FParams == nullptr ? 0 : FParams->cArgs; }
    // A dispatch pointer (null for a null pointer or an empty argument); not AddRef'ed.
    IDispatch* Dispatch(uint32_t index) const;
    int32_t Int32(uint32_t index) const;
    // The caller's 16-bit Boolean of a by-reference argument.
    VARIANT_BOOL* ByRefBool(uint32_t index) const;

private:
    const VARIANT& At(uint32_t index) const;
    const DISPPARAMS* FParams;
};

// One connection of an object's outgoing (event) interface.
struct IConnectionPoint : IUnknown {
    static constexpr GUID IID = MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    // Connects `sink`, which must give the event interface through QueryInterface; `cookie` names the
    // connection for Unadvise. CONNECT_E_CANNOTCONNECT when the sink lacks the interface.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that names no connection.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

// An object that fires events.
struct IConnectionPointContainer : IUnknown {
    static constexpr GUID IID = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    // The connection point of the event interface `iid`; E_NOINTERFACE when the object fires no such events.
    virtual HRESULT FindConnectionPoint(const GUID& iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

}  // namespace com
