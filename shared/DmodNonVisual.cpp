#include "shared/DmodNonVisual.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <curl/curl.h>
#include <gmime/gmime.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/Settings.h"
#include "platform/Text.h"
#include "shared/ReplyTemplate.h"

namespace shared {

namespace {

constexpr const char* kDnsServerAddressSetting = "DnsServerAddress";
// The greeting name when the machine's own name is not a plain host name.
constexpr const char* kFallbackHeloName = "localhost";
constexpr const char* kTextSubtype = "plain";
constexpr const char* kHeaderCharset = "utf-8";

// --- Addresses and names -----------------------------------------------------------------------------------

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool IsAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters of an unquoted local part besides letters and digits.
bool IsAtomSpecial(char c) { return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr; }

// Dot-separated, non-empty words made of `isWordChar` characters.
template <typename TPredicate>
bool IsDottedWords(std::string_view text, TPredicate isWordChar) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return c == '.' || isWordChar(c); });
}

// A DNS host name of letters, digits and hyphens: what may stand in a URL and an SMTP greeting as it is.
bool IsPlainHostName(std::string_view name) {
    return IsDottedWords(name, [](char c) { return IsAsciiLetterOrDigit(c) || c == '-'; });
}

// local@domain with an unquoted local part and a plain host name: nothing that could end or extend an SMTP
// command or a header.
bool IsPlainAddress(std::string_view address) {
    std::size_t at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
    return IsDottedWords(address.substr(0, at), [](char c) { return IsAsciiLetterOrDigit(c) || IsAtomSpecial(c); }) &&
           IsPlainHostName(address.substr(at + 1));
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

struct TMailbox {
    std::string Name;
    std::string Address;
};

// "Name <address>" or a bare address; nothing when the text is unsafe to put into a header or a command.
std::optional<TMailbox> ParseMailbox(std::string_view text) {
    if (HasControlCharacter(text)) return std::nullopt;
    text = TrimSpaces(text);
    TMailbox mailbox;
    if (!text.empty() && text.back() == '>') {
        std::size_t open = text.rfind('<');
        if (open == std::string_view::npos) return std::nullopt;
        mailbox.Name = TrimSpaces(text.substr(0, open));
        mailbox.Address = text.substr(open + 1, text.size() - open - 2);
    } else {
        mailbox.Address = text;
    }
    if (!IsPlainAddress(mailbox.Address)) return std::nullopt;
    return mailbox;
}

// --- The message ---------------------------------------------------------------------------------------------

void InitialiseLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ares_library_init(ARES_LIB_INIT_ALL);
    });
}

struct TUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct TGFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using TGText = std::unique_ptr<char, TGFree>;

// The text as valid UTF-8, whatever it was given as: an invalid byte becomes U+FFFD.
std::string ValidUtf8(std::string_view text) {
    TGText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

// The lines of `body`, each ended by LF (the writer turns them into CR LF); CR LF, a lone CR or a lone LF
// ends a line in the input.
std::string BodyLines(std::string_view body) {
    std::string lines;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
            lines += '\n';
        } else {
            lines += body[i];
        }
    }
    return lines;
}

InternetAddress* NewMailbox(const TMailbox& mailbox) {
    std::string name = ValidUtf8(mailbox.Name);
    InternetAddress* address =
        internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), mailbox.Address.c_str());
    internet_address_set_charset(address, kHeaderCharset);
    return address;
}

// GMime decodes an IDN domain ("xn--...") and writes back what it decoded: a malformed one comes out as other,
// 8-bit text that names no one. True when GMime writes `address` into a header as it is.
bool WrittenAsGiven(const std::string& address) {
    std::unique_ptr<InternetAddress, TUnref> mailbox(internet_address_mailbox_new(nullptr, address.c_str()));
    const char* written = internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(mailbox.get()));
    return written != nullptr && address == written;
}

// The message as a mail program writes it: Date, From, Subject, Sender, To, Message-ID, a MIME text part;
// non-ASCII header text as RFC 2047 encoded words; CR LF line ends.
std::string BuildMessage(const TMailbox& from, const TMailbox& sender, const std::string& recipient,
                         std::string_view subject, std::string_view body, platform::TClockTime now) {
    std::unique_ptr<GMimeMessage, TUnref> message(g_mime_message_new(TRUE));
    internet_address_list_add(g_mime_message_get_from(message.get()), NewMailbox(from));
    internet_address_list_add(g_mime_message_get_sender(message.get()), NewMailbox(sender));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, nullptr, recipient.c_str());
    g_mime_message_set_subject(message.get(), ValidUtf8(subject).c_str(), kHeaderCharset);

    GDateTime* date = g_date_time_new_from_unix_local(std::chrono::system_clock::to_time_t(now));
    g_mime_message_set_date(message.get(), date);
    g_date_time_unref(date);
    TGText messageId(g_mime_utils_generate_message_id(std::string(AddressDomain(from.Address)).c_str()));
    g_mime_message_set_message_id(message.get(), messageId.get());

    std::unique_ptr<GMimeTextPart, TUnref> part(g_mime_text_part_new_with_subtype(kTextSubtype));
    g_mime_text_part_set_text(part.get(), ValidUtf8(BodyLines(body)).c_str());
    g_mime_object_encode(GMIME_OBJECT(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    TGText text(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
    g_mime_format_options_free(options);
    return text.get();
}

// --- DNS -----------------------------------------------------------------------------------------------------

struct TMxRecord {
    unsigned short Preference;
    std::string Host;
};

struct TMxAnswer {
    bool Done = false;
    bool Found = false;
    std::vector<TMxRecord> Records;
};

void OnMxAnswer(void* argument, int status, int, unsigned char* buffer, int length) {
    auto* answer = static_cast<TMxAnswer*>(argument);
    answer->Done = true;
    if (status != ARES_SUCCESS) return;
    ares_mx_reply* replies = nullptr;
    if (ares_parse_mx_reply(buffer, length, &replies) != ARES_SUCCESS) return;
    for (const ares_mx_reply* reply = replies; reply != nullptr; reply = reply->next)
        answer->Records.push_back({reply->priority, reply->host});
    ares_free_data(replies);
    answer->Found = true;
}

struct TChannel {
    ares_channel Handle = nullptr;
    ~TChannel() {
        if (Handle != nullptr) ares_destroy(Handle);
    }
};

// Runs the channel's queries to their end; c-ares ends each by its answer or its time-out.
void RunQueries(ares_channel channel, const TMxAnswer& answer) {
    while (!answer.Done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd polled[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
            if (events != 0) polled[count++] = {sockets[i], events, 0};
        }
        if (count == 0) return;
        timeval wait{};
        ares_timeout(channel, nullptr, &wait);
        int ready = poll(polled, count, static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares see its time-outs
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            short seen = polled[i].revents;
            ares_process_fd(channel, (seen & (POLLIN | POLLERR | POLLHUP)) ? polled[i].fd : ARES_SOCKET_BAD,
                            (seen & POLLOUT) ? polled[i].fd : ARES_SOCKET_BAD);
        }
    }
}

// The MX records of `domain`; nothing when the query fails or times out.
std::optional<std::vector<TMxRecord>> QueryMx(const std::string& dnsServer, const std::string& domain) {
    TMxAnswer answer;  // outlives the channel, whose destruction may still call back
    TChannel channel;
    ares_options options{};
    options.timeout = kDnsTimeoutMs;
    options.tries = 1;
    if (ares_init_options(&channel.Handle, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
        return std::nullopt;
    if (!dnsServer.empty() && ares_set_servers_ports_csv(channel.Handle, dnsServer.c_str()) != ARES_SUCCESS)
        return std::nullopt;
    ares_query(channel.Handle, domain.c_str(), ns_c_in, ns_t_mx, OnMxAnswer, &answer);
    RunQueries(channel.Handle, answer);
    if (!answer.Found) return std::nullopt;
    return std::move(answer.Records);
}

// --- SMTP ----------------------------------------------------------------------------------------------------

struct TCurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TSlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) {
    auto* rest = static_cast<std::string_view*>(data);
    size_t taken = std::min(size * count, rest->size());
    std::memcpy(buffer, rest->data(), taken);
    rest->remove_prefix(taken);
    return taken;
}

// The name this machine greets exchangers with.
std::string HeloName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && IsPlainHostName(name)) return name;
    return kFallbackHeloName;
}

}  // namespace

std::optional<TOutgoingMessage> ComposeOutgoingMessage(const std::string& From, const std::string& Sender,
                                                       const std::string& Body, const std::string& Subject,
                                                       const std::string& Recipient, platform::TClockTime Now) {
    // Unsafe text never reaches a command or a header: no message is made of it.
    std::optional<TMailbox> from = ParseMailbox(From);
    std::optional<TMailbox> sender = ParseMailbox(Sender);
    if (!from || !sender || !IsPlainAddress(Recipient)) return std::nullopt;
    InitialiseLibraries();
    if (!WrittenAsGiven(from->Address) || !WrittenAsGiven(sender->Address) || !WrittenAsGiven(Recipient))
        return std::nullopt;
    return TOutgoingMessage{from->Address, Recipient, BuildMessage(*from, *sender, Recipient, Subject, Body, Now)};
}

TdmNonVisual::TdmNonVisual() : TdmNonVisual(platform::SystemClock(), kSmtpTimeout) {}

TdmNonVisual::TdmNonVisual(platform::TClock& Clock, std::chrono::milliseconds SmtpTimeout)
    : FClock(Clock),
      FSmtpTimeout(SmtpTimeout),
      FDnsServerAddress(
          platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText(kDnsServerAddressSetting, "")) {
    InitialiseLibraries();
}

void TdmNonVisual::SendReply(const std::string& From, const std::string& Sender, const std::string& Body,
                             const std::string& Subject, const std::string& Recipient) {
    // An unsafe reply is dropped before anything is asked or sent.
    std::optional<TOutgoingMessage> message =
        ComposeOutgoingMessage(From, Sender, Body, Subject, Recipient, FClock.Now());
    if (!message || !LookupMailExchangers(Recipient)) return;
    FMessage = std::move(message);
    for (const std::string& host : FMailExchangers) {
        if (TrySendVia(host)) return;
    }
}

bool TdmNonVisual::LookupMailExchangers(const std::string& Address) {
    FMailExchangers.clear();
    std::optional<std::vector<TMxRecord>> records;
    try {
        records = QueryMx(FDnsServerAddress, std::string(AddressDomain(Address)));
    } catch (const std::exception&) {
        return false;
    }
    if (!records) return false;
    std::stable_sort(records->begin(), records->end(), [](const TMxRecord& a, const TMxRecord& b) {
        if (a.Preference != b.Preference) return a.Preference < b.Preference;
        return platform::LowerAscii(a.Host) < platform::LowerAscii(b.Host);
    });
    for (const TMxRecord& record : *records) {
        bool listed = std::any_of(FMailExchangers.begin(), FMailExchangers.end(),
                                  [&](const std::string& host) { return platform::EqualsNoCase(host, record.Host); });
        if (!listed) FMailExchangers.push_back(record.Host);
    }
    return !FMailExchangers.empty();
}

bool TdmNonVisual::TrySendVia(const std::string& Host) {
    if (!FMessage || !IsPlainHostName(Host)) return false;
    try {
        std::unique_ptr<CURL, TCurlCleanup> curl(curl_easy_init());
        if (!curl) return false;
        std::unique_ptr<curl_slist, TSlistCleanup> recipients(
            curl_slist_append(nullptr, ("<" + FMessage->RcptTo + ">").c_str()));
        if (!recipients) return false;
        // The URL's path is the name of the greeting.
        const std::string url = "smtp://" + Host + ":" + std::to_string(kSmtpPort) + "/" + HeloName();
        const std::string mailFrom = "<" + FMessage->MailFrom + ">";
        std::string_view rest = FMessage->Data;
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp");
        curl_easy_setopt(handle, CURLOPT_PROXY, "");  // straight to the exchanger, whatever the environment says
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(FSmtpTimeout.count()));
        curl_easy_setopt(handle, CURLOPT_MAIL_FROM, mailFrom.c_str());
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(rest.size()));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadUpload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &rest);
        return curl_easy_perform(handle) == CURLE_OK;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace shared
