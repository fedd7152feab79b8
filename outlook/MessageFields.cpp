/*
 * Reads single properties of a mail client message through Extended MAPI function pointers, and
 * turns a stored time into the text of a reply date. TMapiSession brackets a run between
 * MAPIInitialize and MAPIUninitialize, and each of its Read methods checks the tag's type before a
 * TPropValue fetches one property buffer and frees it again. WholeMessageText builds on a session,
 * while WriteNumber, ReplyDateText and SenderDomain stand alone.
 */
#include "outlook/MessageFields.h"

#include <locale.h>

#include <ctime>

#include "outlook/com/Com.h"

namespace outlook {

namespace {

// The value of one property read with HrGetOneProp, given back with MAPIFreeBuffer when it goes.
class TPropValue {
public:
    TPropValue(const TMapiFunctions& mapi, mapi::IMessage* message, uint32_t tag) : FMapi(mapi) {
        // A failed read may leave the out pointer set, so it is cleared to keep the destructor
        // from freeing it; a null message means nothing is read.
        if (message != nullptr && com::Failed(FMapi.HrGetOneProp(message, tag, &FValue))) FValue = nullptr;
    }
    ~TPropValue() {
        if (FValue != nullptr) FMapi.MAPIFreeBuffer(FValue);
    }
    TPropValue(const TPropValue&) = delete;
    TPropValue& operator=(const TPropValue&) = delete;

    // The value when the read gave one of the type of `tag`.
    const mapi::SPropValue* Of(uint32_t tag) const {
        // A value carrying another tag, such as the same property under a different type, counts
        // as no value.
        return FValue != nullptr && FValue->ulPropTag == tag ? FValue : nullptr;
    }

private:
    const TMapiFunctions& FMapi;
    mapi::SPropValue* FValue = nullptr;
};

// 100-nanosecond steps from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochDifference = 116444736000000000ll;
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// The years a DOS date can hold.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;
constexpr const char* kReplyDateFormat = "%a, %d %b %Y %H:%M:%S";

}  // namespace

TMapiSession::TMapiSession(const TMapiFunctions& mapi) : FMapi(mapi) {
    // All four pointers are checked before any is called; when MAPIInitialize fails and Check
    // throws, the constructor fails, so the destructor and its MAPIUninitialize never run.
    if (FMapi.MAPIInitialize == nullptr || FMapi.MAPIUninitialize == nullptr || FMapi.HrGetOneProp == nullptr ||
        FMapi.MAPIFreeBuffer == nullptr)
        throw com::TComError(com::E_UNEXPECTED);
    com::Check(FMapi.MAPIInitialize(nullptr));
}

TMapiSession::~TMapiSession() { FMapi.MAPIUninitialize(); }

std::optional<std::string> TMapiSession::ReadText(mapi::IMessage* message, uint32_t tag) const {
    if (mapi::PropType(tag) != mapi::PT_STRING8) return std::nullopt;
    TPropValue value(FMapi, message, tag);
    const mapi::SPropValue* prop = value.Of(tag);
    if (prop == nullptr || prop->Value.lpszA == nullptr) return std::nullopt;
    // The string is copied while `value` still owns the buffer, which is freed only as the
    // function returns.
    return std::string(prop->Value.lpszA);
}

std::optional<mapi::FILETIME> TMapiSession::ReadTime(mapi::IMessage* message, uint32_t tag) const {
    if (mapi::PropType(tag) != mapi::PT_SYSTIME) return std::nullopt;
    TPropValue value(FMapi, message, tag);
    const mapi::SPropValue* prop = value.Of(tag);
    if (prop == nullptr) return std::nullopt;
    return prop->Value.ft;
}

std::optional<int32_t> TMapiSession::ReadNumber(mapi::IMessage* message, uint32_t tag) const {
    if (mapi::PropType(tag) != mapi::PT_LONG) return std::nullopt;
    TPropValue value(FMapi, message, tag);
    const mapi::SPropValue* prop = value.Of(tag);
    if (prop == nullptr) return std::nullopt;
    return prop->Value.l;
}

std::string WholeMessageText(const TMapiSession& session, mapi::IMessage* message, const std::string& sender,
                             const std::string& subject) {
    std::string text = session.ReadText(message, mapi::PR_TRANSPORT_MESSAGE_HEADERS)
                           .value_or("From: " + sender + "\r\nSubject: " + subject);
    // The header ends with one line break before the empty line, however the transport ended it.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // Header text ending in CR LF CR LF is cut back to its last other character first, so exactly
    // one empty line separates it from the body; a message without a body ends with that empty
    // line.
    return text + "\r\n\r\n" + session.ReadText(message, mapi::PR_BODY).value_or("");
}

bool WriteNumber(mapi::IMessage* message, uint32_t tag, int32_t value) {
    if (message == nullptr || mapi::PropType(tag) != mapi::PT_LONG) return false;
    mapi::SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.l = value;
    // SaveChanges runs only when SetProps succeeded, and KEEP_OPEN_READWRITE leaves the message
    // open for later writes.
    return com::Succeeded(message->SetProps(1, &prop)) &&
           com::Succeeded(message->SaveChanges(mapi::KEEP_OPEN_READWRITE));
}

std::string ReplyDateText(const mapi::FILETIME& time) {
    // The two 32-bit halves make one tick count; a value with the top bit set turns negative and
    // is rejected by the next test.
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // Before 1970 is before every DOS date.
    if (ticks < kFileTimeEpochDifference) return {};
    // Integer division drops the sub-second ticks, so 35,000,000 ticks past the epoch give 3
    // seconds, which the next line makes 2.
    const int64_t seconds = (ticks - kFileTimeEpochDifference) / kFileTimeTicksPerSecond;
    // The DOS form keeps even seconds only.
    const std::time_t dosTime = static_cast<std::time_t>(seconds - seconds % 2);
    std::tm calendar{};
    if (gmtime_r(&dosTime, &calendar) == nullptr) return {};
    if (calendar.tm_year + 1900 < kDosFirstYear || calendar.tm_year + 1900 > kDosLastYear) return {};

    // The day and month names of the user's locale, as the desktop shows dates.
    locale_t names = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    // The empty name takes the time locale from the environment; when that cannot be made, the C
    // locale's names are used.
    if (names == static_cast<locale_t>(nullptr)) names = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    char text[128];
    // strftime_l returns 0 when the text does not fit in 128 bytes, and the result is then empty.
    std::size_t length = strftime_l(text, sizeof text, kReplyDateFormat, &calendar, names);
    freelocale(names);
    return std::string(text, length);
}

std::string SenderDomain(const std::string& address) {
    std::size_t at = address.find('@');
    // Only the first "@" splits, so text with two gives everything after the first, the second
    // included; a trailing "@" gives empty.
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace outlook
