#include "mainwindow/MessagePreview.h"

#include <gmime/gmime.h>

#include <QDateTime>
#include <QString>
#include <memory>
#include <mutex>

#include "platform/GObjectPtr.h"
#include "platform/MailBounds.h"
#include "platform/Text.h"

namespace mainwindow {

namespace {

using platform::StartsWithNoCase;
using platform::TGPtr;

// Parts inside parts and parts in all that a reader looks at: as the engine reads mail, more than real mail has.
constexpr int kMaxPartDepth = 16;
constexpr std::size_t kMaxParts = 200;
constexpr const char* kShownDateFormat = "yyyy-MM-dd HH:mm";
constexpr const char* kUnnamedMessage = "message.eml";
constexpr const char* kMessageExtension = ".eml";
constexpr const char* kUnnamedFile = "attachment";

// A text that GMime gives us to free.
using TGChars = std::unique_ptr<char, decltype(&g_free)>;

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string Text(TGChars text) { return text ? std::string(text.get()) : std::string(); }

std::string Addresses(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return {};
    return Text(TGChars(internet_address_list_to_string(list, nullptr, FALSE), g_free));
}

std::string FirstMailbox(InternetAddressList* list) {
    const int count = list != nullptr ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i)
        if (InternetAddress* address = internet_address_list_get_address(list, i); INTERNET_ADDRESS_IS_MAILBOX(address))
            if (const char* bare = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))) return bare;
    return {};
}

// The decoded octets of a leaf part or of an attached message.
std::string Content(GMimeObject* object) {
    TGPtr<GMimeStream> out(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
    } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object)); content != nullptr) {
        g_mime_data_wrapper_write_to_stream(content, out.get());
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool IsText(GMimeObject* object, const char* subtype) {
    return g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", subtype);
}

// A part that a reader reads as the message: text or HTML, not sent as an attachment.
bool IsReadable(GMimeObject* object) {
    return GMIME_IS_TEXT_PART(object) && !g_mime_part_is_attachment(GMIME_PART(object)) &&
           (IsText(object, "plain") || IsText(object, "html"));
}

std::string AttachmentName(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        const char* subject = inner != nullptr ? g_mime_message_get_subject(inner) : nullptr;
        return subject != nullptr && *subject != '\0' ? std::string(subject) + kMessageExtension : kUnnamedMessage;
    }
    if (const char* name = g_mime_part_get_filename(GMIME_PART(object)); name != nullptr && *name != '\0') return name;
    // A part without a name is named by its type: "attachment.png".
    const char* subtype = g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(object));
    return subtype != nullptr ? std::string(kUnnamedFile) + "." + subtype : kUnnamedFile;
}

// Where a cut at `limit` may fall in UTF-8 text: not inside a character (continuation bytes are 10xxxxxx).
std::size_t CharacterStart(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
}

// The walk over a message's parts: the body is the first readable part, every other leaf an attachment.
class TPartWalk {
public:
    explicit TPartWalk(TMessagePreview& preview) : FPreview(preview) {}

    void Walk(GMimeObject* object, int depth) {
        if (object == nullptr || depth > kMaxPartDepth || ++FParts > kMaxParts) return;
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            // Alternatives say one thing in several forms, plainest first: the last that can be shown is the
            // richest, and the others are no attachments.
            if (g_mime_content_type_is_type(g_mime_object_get_content_type(object), "multipart", "alternative")) {
                GMimeObject* richest = nullptr;
                for (int i = 0; i < count; ++i) {
                    GMimeObject* part = g_mime_multipart_get_part(multipart, i);
                    if (IsReadable(part) || GMIME_IS_MULTIPART(part)) richest = part;
                }
                if (richest != nullptr) return Walk(richest, depth + 1);
            }
            for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(multipart, i), depth + 1);
        } else if (!FBodyFound && IsReadable(object)) {
            FBodyFound = true;
            ShowBody(object);
        } else if (GMIME_IS_PART(object) || GMIME_IS_MESSAGE_PART(object)) {
            FPreview.Attachments.push_back({AttachmentName(object), Content(object)});
        }
    }

private:
    void ShowBody(GMimeObject* object) {
        // Transfer encoding undone and the character set turned into UTF-8.
        const std::string text = Text(TGChars(g_mime_text_part_get_text(GMIME_TEXT_PART(object)), g_free));
        if (IsText(object, "html")) {
            const std::string_view shown = CutPreview(text);
            FPreview.Html = shown;
            FPreview.Cut |= shown.size() < text.size();
        } else {
            const std::string_view shown = std::string_view(text).substr(0, CharacterStart(text, kPreviewLimit));
            FPreview.Html = PlainTextHtml(shown);
            FPreview.Cut |= shown.size() < text.size();
        }
    }

    TMessagePreview& FPreview;
    std::size_t FParts = 0;
    bool FBodyFound = false;
};

// What stands around a link in running text and is no part of it: "(see https://x.example/a)." links
// "https://x.example/a".
constexpr std::string_view kLeadingPunctuation = "([{'";
constexpr std::string_view kTrailingPunctuation = ".,;:!?)]}'";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A bare mail address: one "@", a local part of the usual characters, a domain with a dot inside it.
bool IsMailAddress(std::string_view word) {
    const std::size_t at = word.find('@');
    if (at == 0 || at == std::string_view::npos || word.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = word.substr(0, at), domain = word.substr(at + 1);
    for (char c : local)
        if (!IsAlnum(c) && std::string_view("._%+-").find(c) == std::string_view::npos) return false;
    for (char c : domain)
        if (!IsAlnum(c) && c != '.' && c != '-') return false;
    const std::size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot > 0 && domain.back() != '.';
}

// Where a word of running text links to; empty when it is no link.
std::string LinkTarget(std::string_view word) {
    for (std::string_view scheme : {"http://", "https://", "mailto:"})
        if (StartsWithNoCase(word, scheme) && word.size() > scheme.size()) return std::string(word);
    if (StartsWithNoCase(word, "www.") && word.find('.', 4) != std::string_view::npos)
        return "http://" + std::string(word);
    if (IsMailAddress(word)) return "mailto:" + std::string(word);
    return {};
}

void AppendEscaped(std::string& html, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                html += "&amp;";
                break;
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '"':
                html += "&quot;";
                break;
            case '\'':
                html += "&#39;";
                break;
            default:
                html += c;
        }
    }
}

// A word of running text, a link where it is one, with the punctuation around it as text.
void AppendWord(std::string& html, std::string_view word) {
    std::size_t begin = 0, end = word.size();
    while (begin < end && kLeadingPunctuation.find(word[begin]) != std::string_view::npos) ++begin;
    while (end > begin && kTrailingPunctuation.find(word[end - 1]) != std::string_view::npos) --end;
    const std::string_view core = word.substr(begin, end - begin);
    const std::string target = LinkTarget(core);
    if (target.empty()) return AppendEscaped(html, word);
    AppendEscaped(html, word.substr(0, begin));
    html += "<a href=\"";
    AppendEscaped(html, target);
    html += "\">";
    AppendEscaped(html, core);
    html += "</a>";
    AppendEscaped(html, word.substr(end));
}

// What ends a word of running text: blanks, line ends and the brackets and quotes that enclose addresses.
bool EndsWord(char c) { return std::string_view(" \t\r\n\f\v<>\"").find(c) != std::string_view::npos; }

}  // namespace

TMessagePreview PreviewMessage(std::string_view message, std::size_t octets) {
    InitGMime();
    TMessagePreview preview;
    // GMime is given what it can read in bounded time and stack: all of ordinary mail.
    const std::string bounded = platform::BoundMail(message, octets);
    preview.Cut = message.size() > octets;
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bounded.data(), bounded.size()));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    TGPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!parsed) return preview;
    GMimeMessage* mail = parsed.get();
    preview.From = Addresses(g_mime_message_get_from(mail));
    preview.To = Addresses(g_mime_message_get_addresses(mail, GMIME_ADDRESS_TYPE_TO));
    preview.ToAddress = FirstMailbox(g_mime_message_get_addresses(mail, GMIME_ADDRESS_TYPE_TO));
    preview.Cc = Addresses(g_mime_message_get_addresses(mail, GMIME_ADDRESS_TYPE_CC));
    preview.ReplyTo = Addresses(g_mime_message_get_reply_to(mail));
    if (const char* subject = g_mime_message_get_subject(mail)) preview.Subject = subject;
    if (GDateTime* date = g_mime_message_get_date(mail))
        preview.Date =
            QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(date)).toString(kShownDateFormat).toStdString();
    TPartWalk(preview).Walk(g_mime_message_get_mime_part(mail), 0);
    return preview;
}

std::string_view CutPreview(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return body;
    std::string_view kept = body.substr(0, CharacterStart(body, limit));
    // Not inside a tag: a "<" after the last ">" opens one that the cut would leave half.
    if (std::size_t open = kept.rfind('<'); open != std::string_view::npos) {
        std::size_t close = kept.rfind('>');
        if (close == std::string_view::npos || close < open) kept = kept.substr(0, open);
    }
    return kept;
}

std::string PlainTextHtml(std::string_view text) {
    // Blanks as they stand, long lines wrapped at the viewer's edge.
    std::string html = "<div style=\"white-space: pre-wrap\">";
    html.reserve(html.size() + text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            html += "<br>";
            i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (EndsWord(c)) {
            AppendEscaped(html, text.substr(i, 1));
            ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && !EndsWord(text[end])) ++end;
            AppendWord(html, text.substr(i, end - i));
            i = end;
        }
    }
    return html + "</div>";
}

std::string SafeFileName(std::string_view name) {
    std::string safe;
    for (char c : name) {
        const bool separator = c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (safe.empty() && (c == '.' || c == ' ')) continue;
        safe += separator ? '_' : c;
    }
    return safe.empty() ? kUnnamedFile : safe;
}

std::string SizeText(std::size_t octets) {
    constexpr double kKilo = 1024.0;
    if (octets < 1024) return std::to_string(octets) + " bytes";
    if (octets < 1024 * 1024) return QString::number(octets / kKilo, 'f', 1).toStdString() + " KB";
    return QString::number(octets / kKilo / kKilo, 'f', 1).toStdString() + " MB";
}

}  // namespace mainwindow
