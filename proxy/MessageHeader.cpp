#include "proxy/MessageHeader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/GObjectPtr.h"
#include "platform/MailBounds.h"
#include "platform/Text.h"

namespace proxy {

namespace {

constexpr std::string_view kSubjectField = "SUBJECT:";
constexpr const char* kNoSubject = " No Subject!";

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

using platform::TGPtr;

// The first mailbox of an address list, looking into groups.
const char* FirstMailbox(InternetAddressList* list) {
    if (list == nullptr) return nullptr;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            return internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (INTERNET_ADDRESS_IS_GROUP(address))
            if (const char* inner = FirstMailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
                return inner;
    }
    return nullptr;
}

// Whether `line` (without its line end) begins a field: a name of printable characters other than ":", then
// ":".
bool IsFieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) { return c > ' ' && c < 127; });
}

// The fields of `header` that the parse reads (From, Subject, Date, and Content-Type for the character set), each
// with its continuation lines and in their order, and the empty line that ends it. GMime makes objects of every
// field: given all of them, it took twice as long over the headers of real mail. A header with a line that is
// neither a field nor a continuation is given whole, for GMime to read such a line as it always did.
std::string FieldsRead(const std::string& header) {
    static constexpr std::string_view kRead[] = {"From", "Subject", "Date", "Content-Type"};
    std::string fields;
    bool keeping = false;
    bool inField = false;
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        end = end == std::string::npos ? header.size() : end + 1;
        const std::string_view line = std::string_view(header).substr(start, end - start);
        std::string_view text = line;
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (text.empty()) return fields.append(header, start);
        if (inField && (text.front() == ' ' || text.front() == '\t')) {
            if (keeping) fields += line;
        } else if (IsFieldLine(text)) {
            const std::string_view name = text.substr(0, text.find(':'));
            inField = true;
            keeping = std::any_of(std::begin(kRead), std::end(kRead),
                                  [&](std::string_view read) { return platform::EqualsNoCase(name, read); });
            if (keeping) fields += line;
        } else {
            return header;
        }
        start = end;
    }
    return fields;
}

}  // namespace

std::string_view HeaderBlock(std::string_view message) {
    for (std::size_t start = 0; start < message.size();) {
        std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos) break;
        std::string_view line = message.substr(start, end - start);
        if (line.empty() || line == "\r") return message.substr(0, end + 1);
        start = end + 1;
    }
    return message;
}

TMessageHeader ParseMessageHeader(std::string_view mail) {
    InitGMime();
    // GMime is given what it can parse in bounded time and stack, and of that the fields read.
    std::string text = FieldsRead(platform::BoundMail(HeaderBlock(mail.substr(0, platform::kMaxParsedOctets))));
    // GMime needs the empty line that ends a header; a header cut short gets one.
    if (!text.ends_with("\n\n") && !text.ends_with("\n\r\n") && text != "\r\n" && text != "\n")
        text += text.empty() || text.ends_with('\n') ? "\r\n" : "\r\n\r\n";
    TMessageHeader header;
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    TGPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return header;
    if (const char* sender = FirstMailbox(g_mime_message_get_from(message.get()))) header.Sender = sender;
    if (const char* subject = g_mime_message_get_subject(message.get())) header.Subject = subject;
    if (GDateTime* date = g_mime_message_get_date(message.get())) {
        // A date that the clock cannot hold (before 1678 or after 2262) is as unreadable as a malformed one.
        constexpr int64_t kClockLimit =
            std::chrono::duration_cast<std::chrono::seconds>(platform::TClockTime::duration::max()).count();
        const int64_t seconds = g_date_time_to_unix(date);
        if (seconds > -kClockLimit && seconds < kClockLimit)
            header.Date = platform::TClockTime(std::chrono::seconds(seconds));
    }
    return header;
}

std::string DomainOf(const std::string& address) {
    std::size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

void MarkSubject(std::string& message, const std::string& prefix) {
    for (std::size_t start = 0; start < message.size();) {
        std::size_t end = message.find("\r\n", start);
        if (end == std::string::npos) return;
        std::string_view line(message.data() + start, end - start);
        if (line.empty()) {
            message.insert(start, "Subject: " + prefix + kNoSubject + "\r\n");
            return;
        }
        if (platform::StartsWithNoCase(line, kSubjectField)) {
            // The 9th character, normally the blank after the colon, gives way to the prefix.
            std::size_t dropped = std::min<std::size_t>(line.size(), 9) - 8;
            message.replace(start + 8, dropped, " " + prefix);
            return;
        }
        start = end + 2;
    }
}

}  // namespace proxy
