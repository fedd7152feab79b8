#include "proxy/MessageHeader.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "platform/Text.h"

namespace proxy {

namespace {

constexpr std::string_view kSubjectField = "SUBJECT:";
constexpr const char* kNoSubject = " No Subject!";

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct TUnref {
    void operator()(T* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using TGPtr = std::unique_ptr<T, TUnref<T>>;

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

}  // namespace

TMessageHeader ParseMessageHeader(const std::vector<std::string>& lines) {
    InitGMime();
    std::string text;
    for (const std::string& line : lines) {
        if (line.empty()) break;
        text += line + "\r\n";
    }
    text += "\r\n";
    TMessageHeader header;
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    TGPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return header;
    if (const char* sender = FirstMailbox(g_mime_message_get_from(message.get()))) header.Sender = sender;
    if (const char* subject = g_mime_message_get_subject(message.get())) header.Subject = subject;
    if (GDateTime* date = g_mime_message_get_date(message.get()))
        header.Date = platform::TClockTime(std::chrono::seconds(g_date_time_to_unix(date)));
    return header;
}

std::string DomainOf(const std::string& address) {
    std::size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

void MarkSubject(std::vector<std::string>& lines, const std::string& prefix) {
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (line->empty()) {
            lines.insert(line, "Subject: " + prefix + kNoSubject);
            return;
        }
        if (platform::StartsWithNoCase(*line, kSubjectField)) {
            // The 9th character, normally the blank after the colon, gives way to the prefix.
            *line = line->substr(0, 8) + " " + prefix + (line->size() > 9 ? line->substr(9) : std::string());
            return;
        }
    }
}

}  // namespace proxy
