#pragma once
// Reading a message of the mail client through Extended MAPI, and the date text of a bounce reply.
//
// Thread-safety: the mail client's one thread.

#include <optional>
#include <string>

#include "outlook/AddinModule.h"
#include "outlook/model/Mapi.h"

namespace outlook {

// One Extended MAPI session for the run of one event handler or command: MAPIInitialize when made,
// MAPIUninitialize when it goes, however the handler ends. Each property is fetched with its own call.
class TMapiSession {
public:
    // Throws TComError when the mail client's MAPI functions are missing or MAPIInitialize fails.
    explicit TMapiSession(const TMapiFunctions& mapi);
    ~TMapiSession();
    TMapiSession(const TMapiSession&) = delete;
    TMapiSession& operator=(const TMapiSession&) = delete;

    // The 8-bit string property `tag` (of type PT_STRING8) of `message`; nothing when it cannot be read.
    std::optional<std::string> ReadText(mapi::IMessage* message, uint32_t tag) const;
    // The time property `tag` (of type PT_SYSTIME); nothing when it cannot be read.
    std::optional<mapi::FILETIME> ReadTime(mapi::IMessage* message, uint32_t tag) const;
    // The number property `tag` (of type PT_LONG); nothing when it cannot be read.
    std::optional<int32_t> ReadNumber(mapi::IMessage* message, uint32_t tag) const;

private:
    const TMapiFunctions& FMapi;
};

// The whole message as the classifier learns it: its Internet header (PR_TRANSPORT_MESSAGE_HEADERS), or where
// the mail client keeps none a header of its `sender` and `subject`, then an empty line and its plain-text body
// (PR_BODY; empty when it has none). Lines end with CR LF.
std::string WholeMessageText(const TMapiSession& session, mapi::IMessage* message, const std::string& sender,
                             const std::string& subject);

// Sets the number property `tag` (of type PT_LONG) on `message` itself and saves it; false when that fails.
bool WriteNumber(mapi::IMessage* message, uint32_t tag, int32_t value);

// The "$DATETIME" text of a reply: `time` as stored (UTC, not turned into local time), through the
// two-second form of a DOS date and time, formatted "ddd, dd mmm yyyy hh:nn:ss" with the short day and
// month names of the user's locale. Empty for a time that the DOS form cannot hold (before 1980, after
// 2107).
std::string ReplyDateText(const mapi::FILETIME& time);

// The sender's domain: the text after the first "@" of `address`; empty when it has none.
std::string SenderDomain(const std::string& address);

}  // namespace outlook
