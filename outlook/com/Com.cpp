/*
 * Holds the out-of-line parts of Com.h and Automation.h: the GUID text form, TComError's message,
 * and the process-wide live-object counter that ObjectMade and ObjectFreed adjust and LiveObjects
 * reads. It also holds BSTR allocation on the C heap, the BorrowedVariant builders, which own
 * nothing they store, and the TInvokeArgs readers, which map a declared argument index onto COM's
 * reversed array.
 */
#include "outlook/com/Com.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "outlook/com/Automation.h"
#include "outlook/com/ComObject.h"

namespace com {

namespace {
// Atomic, so a count made from any thread is not lost.
std::atomic<int> gLiveObjects{0};

std::string CodeText(HRESULT code) {
    // "COM error 0x" is 12 characters, plus 8 hex digits and the terminating zero, which makes 21
    // and fits.
    char text[32];
    std::snprintf(text, sizeof text, "COM error 0x%08X", static_cast<unsigned>(code));
    return text;
}
}  // namespace

std::string GuidToString(const GUID& guid) {
    // The registry form is exactly 38 characters with the braces, plus the terminating zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

TComError::TComError(HRESULT code) : std::runtime_error(CodeText(code)), FCode(code) {}

int LiveObjects() { return gLiveObjects.load(); }

namespace detail {
void ObjectMade() { ++gLiveObjects; }
void ObjectFreed() { --gLiveObjects; }
}  // namespace detail

BSTR SysAllocString(std::string_view text) {
    // One byte more for the terminating zero. Empty text still gives a one-byte string, never
    // null.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    // Skips memcpy for empty text, whose data() may be null.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void SysFreeString(BSTR text) { std::free(text); }

std::string TakeString(BSTR text) {
    // A null BSTR reads as the empty string; it is copied before the free.
    std::string result = text != nullptr ? text : "";
    SysFreeString(text);
    return result;
}

VARIANT BorrowedVariant(IDispatch* value) {
    VARIANT variant;
    variant.vt = VT_DISPATCH;
    variant.pdispVal = value;
    return variant;
}

VARIANT BorrowedVariant(const char* value) {
    VARIANT variant;
    variant.vt = VT_BSTR;
    variant.bstrVal = const_cast<char*>(value);
    return variant;
}

VARIANT BorrowedVariant(int32_t value) {
    VARIANT variant;
    variant.vt = VT_I4;
    variant.lVal = value;
    return variant;
}

VARIANT BorrowedVariant(VARIANT_BOOL* value) {
    VARIANT variant;
    variant.vt = VT_BYREF | VT_BOOL;
    variant.pboolVal = value;
    return variant;
}

// With cArgs 3, index 0 maps to rgvarg[2] and index 2 maps to rgvarg[0].
const VARIANT& TInvokeArgs::At(uint32_t index) const {
    if (index >= Count()) throw TComError(DISP_E_BADPARAMCOUNT);
    // COM passes the last argument first.
    return FParams->rgvarg[FParams->cArgs - 1 - index];
}

IDispatch* TInvokeArgs::Dispatch(uint32_t index) const {
    const VARIANT& value = At(index);
    // An empty argument counts as a null dispatch pointer.
    if (value.vt == VT_EMPTY) return nullptr;
    if (value.vt != VT_DISPATCH) throw TComError(DISP_E_TYPEMISMATCH);
    return value.pdispVal;
}

int32_t TInvokeArgs::Int32(uint32_t index) const {
    const VARIANT& value = At(index);
    if (value.vt != VT_I4) throw TComError(DISP_E_TYPEMISMATCH);
    return value.lVal;
}

VARIANT_BOOL* TInvokeArgs::ByRefBool(uint32_t index) const {
    const VARIANT& value = At(index);
    // A null reference is refused as well, so callers can write through the result without
    // checking it.
    if (value.vt != (VT_BYREF | VT_BOOL) || value.pboolVal == nullptr) throw TComError(DISP_E_TYPEMISMATCH);
    return value.pboolVal;
}

}  // namespace com
