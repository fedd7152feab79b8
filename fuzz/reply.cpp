// The bounce reply: a template's placeholders filled from a junk message ($DOMAIN, $EMAIL, $DATETIME), then
// the message that goes to the junk sender composed from it. Addresses and names come from the junk message
// and the template, so from anyone.
//
// What must hold for every reply that is composed: the envelope addresses are plain local@domain addresses;
// the message text has only CR LF line ends; its header is 7-bit printable text with exactly one From, Sender,
// To and Subject line and no other recipients; and read back, its From and To are the envelope's addresses.

#include <fuzzer/FuzzedDataProvider.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/Text.h"
#include "shared/DmodNonVisual.h"
#include "shared/ReplyTemplate.h"

namespace {

bool IsPlainEnvelopeAddress(std::string_view address) {
    return std::count(address.begin(), address.end(), '@') == 1 &&
           std::all_of(address.begin(), address.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return byte > 0x20 && byte < 0x7F && c != '<' && c != '>' && c != ',' && c != '"';
           });
}

void RequireLineEnds(std::string_view data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') fuzz::Require(i + 1 < data.size() && data[i + 1] == '\n', "a CR is followed by LF");
        if (data[i] == '\n') fuzz::Require(i > 0 && data[i - 1] == '\r', "an LF follows a CR");
    }
}

// How many header lines have the field name `name`.
int CountFields(std::string_view header, std::string_view name) {
    int count = 0;
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find("\r\n", start);
        std::string_view line = header.substr(start, end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && platform::EqualsNoCase(line.substr(0, colon), name)) ++count;
        start = end == std::string_view::npos ? header.size() : end + 2;
    }
    return count;
}

std::string FirstAddress(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) != 1) return {};
    InternetAddress* address = internet_address_list_get_address(list, 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return {};
    // The ASCII form, as on the wire: GMime reads an IDN domain ("xn--...") back decoded.
    return internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(address));
}

void RequireReadsBack(const shared::TOutgoingMessage& message) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.Data.data(), message.Data.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    fuzz::Require(parsed != nullptr, "the reply reads back as a message");
    fuzz::Require(FirstAddress(g_mime_message_get_from(parsed)) == message.MailFrom, "From is the envelope sender");
    fuzz::Require(FirstAddress(g_mime_message_get_to(parsed)) == message.RcptTo, "To is the envelope recipient");
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string from = input.ConsumeRandomLengthString(128);  // the junk message's sender
    std::string to = input.ConsumeRandomLengthString(128);    // the address the junk went to
    const std::string dateText = input.ConsumeRandomLengthString(64);
    std::optional<shared::TReplyTemplate> replyTemplate;
    if (input.ConsumeBool()) {
        replyTemplate = shared::TReplyTemplate{input.ConsumeRandomLengthString(64),
                                               input.ConsumeRandomLengthString(128),
                                               input.ConsumeRandomLengthString(128),
                                               {}};
    }
    std::string body = input.ConsumeRandomLengthString(1024);
    std::string subject = input.ConsumeRandomLengthString(256);
    if (replyTemplate) replyTemplate->Body = input.ConsumeRemainingBytesAsString();

    const std::string incomingTo = to;
    shared::ComposeFromTemplate(replyTemplate, from, to, dateText, body, subject);
    // (An address that holds a "$" may itself hold a placeholder that a later one replaces.)
    if (replyTemplate && replyTemplate->Body.find(shared::kPlaceholderEmail) != std::string::npos &&
        incomingTo.find('$') == std::string::npos)
        fuzz::Require(body.find(incomingTo) != std::string::npos, "$EMAIL becomes the address the junk went to");

    const auto now = platform::TClockTime(std::chrono::seconds(1714557600));
    std::optional<shared::TOutgoingMessage> message =
        shared::ComposeOutgoingMessage(from, from, body, subject, to, now);
    if (!message) return 0;
    fuzz::Require(IsPlainEnvelopeAddress(message->MailFrom), "the envelope sender is a plain address");
    fuzz::Require(IsPlainEnvelopeAddress(message->RcptTo), "the envelope recipient is a plain address");
    RequireLineEnds(message->Data);
    const std::size_t headerEnd = message->Data.find("\r\n\r\n");
    fuzz::Require(headerEnd != std::string::npos, "the message has a header and a body");
    const std::string_view header = std::string_view(message->Data).substr(0, headerEnd + 2);
    fuzz::Require(std::all_of(header.begin(), header.end(),
                              [](char c) {
                                  auto byte = static_cast<unsigned char>(c);
                                  return (byte >= 0x20 && byte < 0x7F) || c == '\r' || c == '\n' || c == '\t';
                              }),
                  "the header is 7-bit printable text");
    for (std::string_view field : {"From", "Sender", "To", "Subject"})
        fuzz::Require(CountFields(header, field) == 1, "one line of each of From, Sender, To and Subject");
    for (std::string_view field : {"Cc", "Bcc", "Reply-To"})
        fuzz::Require(CountFields(header, field) == 0, "no other recipients");
    RequireReadsBack(*message);
    return 0;
}
