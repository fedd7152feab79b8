#pragma once
// TdmNonVisual: the delivery of one bounce reply. It asks the DNS server of the Main / DnsServerAddress
// setting for the mail exchangers of the recipient's domain and hands the message to the first exchanger
// that takes it, by SMTP on port 25, without the user's own outgoing server.
//
// A reply is made from texts that come partly from an untrusted junk message. An address or a display name
// with a control character (CR and LF among them), or an address that is not a plain local@domain, is never
// put into an SMTP command or a header: such a reply is not sent at all. Names and the subject go into the
// headers only as encoded header values; the body travels as a MIME text part.
//
// Thread-safety: none. Make one for one reply and use it on one thread; every call blocks that thread until
// the network has answered or its time-out has passed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace shared {

// The exchangers' SMTP port.
inline constexpr int kSmtpPort = 25;
// The whole SMTP exchange with one exchanger, connection included, must end within this; an exchanger that
// takes the connection and never answers would otherwise hold the caller for ever.
inline constexpr std::chrono::milliseconds kSmtpTimeout{60000};
// The answer to the MX query must come within this, from each DNS server asked; each is asked once.
inline constexpr int kDnsTimeoutMs = 600;

// A reply as it goes on the wire: the SMTP envelope and the CR LF text of the message.
struct TOutgoingMessage {
    std::string MailFrom;
    std::string RcptTo;
    std::string Data;
};

// The message that SendReply delivers, dated `Now`; nothing when an address or a name is unsafe (see above).
std::optional<TOutgoingMessage> ComposeOutgoingMessage(const std::string& From, const std::string& Sender,
                                                       const std::string& Body, const std::string& Subject,
                                                       const std::string& Recipient, platform::TClockTime Now);

class TdmNonVisual {
public:
    // Reads Main / DnsServerAddress ("host" or "host:port", an IP address; empty for the machine's own
    // resolver) and uses the system clock for the Date of the message.
    TdmNonVisual();
    // The same with the clock that dates the message and the SMTP time-out per exchanger given.
    TdmNonVisual(platform::TClock& Clock, std::chrono::milliseconds SmtpTimeout);

    // Delivers one message: `From` and `Sender` each a display name with an address in angle brackets, or a
    // bare address; `Recipient` a bare address; `Body` split into lines at CR LF, CR or LF. Looks up the
    // recipient's exchangers and tries them in order until one takes the message. Nothing is sent when an
    // address or name is unsafe (see above), when the lookup finds no exchanger, or when every exchanger
    // refuses; the caller is not told which. Throws nothing of its own.
    void SendReply(const std::string& From, const std::string& Sender, const std::string& Body,
                   const std::string& Subject, const std::string& Recipient);

    // Replaces MailExchangers() with the exchangers of the domain of `Address` (the text after its first "@",
    // or all of it): one MX query, the hosts by preference, lowest first, then by name without regard to
    // case, each host only at its first place. False when the query fails, times out or has no MX record.
    bool LookupMailExchangers(const std::string& Address);

    // Hands the message of the running SendReply to `Host`, port 25. True when the exchanger took it; false
    // on any failure (refused, unreachable, silent past the time-out, a host name that is not a plain DNS
    // name, no message built yet).
    bool TrySendVia(const std::string& Host);

    // The ordered result of the last lookup.
    const std::vector<std::string>& MailExchangers() const { return FMailExchangers; }

private:
    platform::TClock& FClock;
    std::chrono::milliseconds FSmtpTimeout;
    std::string FDnsServerAddress;
    std::vector<std::string> FMailExchangers;
    std::optional<TOutgoingMessage> FMessage;
};

}  // namespace shared
