#include "engine/Tokenizer.h"

#include <dlfcn.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/TokenTable.h"
#include "platform/GObjectPtr.h"
#include "platform/MailBounds.h"
#include "platform/Text.h"

namespace engine {

namespace {

// Words shorter than this say little (articles, "to", "of"); longer ones are mostly encoded junk and are
// counted by their first letter and length instead, as SpamBayes does.
constexpr std::size_t kShortestWord = 3;
constexpr std::size_t kLongestWord = 12;
// A header value looked at, at most.
constexpr std::size_t kMaxHeaderValue = 4096;
constexpr std::size_t kDecodeChunk = 16 * 1024;

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] {
        // GLib keeps the types that GMime registers for the life of the process: GMime must stay loaded as
        // long, or the next load of this library would find its types registered twice.
        dlopen("libgmime-3.0.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        g_mime_init();
    });
}

using platform::FindNoCase;
using platform::TGPtr;

// What each octet is to the tokenizer, looked up once per octet of text.
enum : uint8_t { kSpace = 1, kEdgePunctuation = 2 };
constexpr std::array<uint8_t, 256> kOctetKinds = [] {
    std::array<uint8_t, 256> kinds{};
    for (unsigned char c : std::string_view(" \t\r\n\f\v")) kinds[c] |= kSpace;
    // Punctuation that surrounds a word in running text and is no part of it.
    for (unsigned char c : std::string_view(".,;:!?\"'()[]<>{}*`|_-=+~^#/\\")) kinds[c] |= kEdgePunctuation;
    return kinds;
}();

bool IsSpace(unsigned char c) { return (kOctetKinds[c] & kSpace) != 0; }
bool IsEdgePunctuation(char c) { return (kOctetKinds[static_cast<unsigned char>(c)] & kEdgePunctuation) != 0; }

std::string Lower(std::string_view text) { return platform::LowerAscii(text); }

// True when `word` holds "://". A plain loop: a word is short, and a library search costs a call per word.
bool HasScheme(std::string_view word) {
    for (std::size_t i = 0; i + 2 < word.size(); ++i)
        if (word[i] == ':' && word[i + 1] == '/' && word[i + 2] == '/') return true;
    return false;
}

// The host of a URL-like word ("http://a.b.example/x", "www.b.example"), lower-cased; empty when none.
std::string HostOf(std::string_view word) {
    std::size_t scheme = word.find("://");
    std::string_view rest = scheme == std::string_view::npos ? word : word.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#\"'<> "));
    std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    return Lower(rest);
}

// The distinct tokens of a message, as their hashes and, when `keepText`, as their text.
class TTokens {
public:
    TTokens(std::size_t textBudget, bool keepText) : FKeepText(keepText), FTextBudget(textBudget) {}

    // Adds `token` when it is new (most words of a text come again) and the message has room for it.
    void Add(std::string_view token) {
        if (FHashes.size() >= kMaxMessageTokens) return;
        const uint64_t hash = TokenHash(token);
        // The hash 0 marks an empty slot of the table: a token of that hash is not counted.
        if (hash == 0 || !FSeen.Emplace(hash).second) return;
        FHashes.push_back(hash);
        if (FKeepText) FTexts.emplace_back(token);
    }
    // Adds `prefix` and `word` lower-cased.
    void AddLower(std::string_view prefix, std::string_view word) {
        FScratch.resize(prefix.size() + word.size());
        char* out = std::copy(prefix.begin(), prefix.end(), FScratch.data());
        for (char c : word) *out++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        Add(FScratch);
    }

    // The words of running text, each with `prefix` (empty for the body).
    void Words(std::string_view prefix, std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
            std::size_t start = i;
            while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
            if (i > start) Word(prefix, text.substr(start, i - start));
        }
    }

    // The hosts of a link: the whole host and its registered part ("url:mail.example.com",
    // "url:example.com").
    void Url(std::string_view link) {
        std::string host = HostOf(link);
        if (host.empty()) return;
        Add("url:" + host);
        std::size_t last = host.rfind('.');
        if (last != std::string::npos && last > 0) {
            std::size_t second = host.rfind('.', last - 1);
            if (second != std::string::npos) Add("url:" + host.substr(second + 1));
        }
        if (link.starts_with("https:")) Add("proto:https");
        if (link.starts_with("http:")) Add("proto:http");
        // A link to a bare address is a classic of junk.
        if (!host.empty() &&
            std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            Add("url:numeric");
    }

    // Takes as much of `text` as the budget of the message leaves.
    std::string_view Budgeted(std::string_view text) {
        text = text.substr(0, FTextBudget);
        FTextBudget -= text.size();
        return text;
    }
    std::size_t Budget() const { return FTextBudget; }

    std::vector<std::string> TakeTexts() { return std::move(FTexts); }
    std::vector<uint64_t> TakeHashes() { return std::move(FHashes); }

private:
    void Word(std::string_view prefix, std::string_view word) {
        if (HasScheme(word) || platform::StartsWithNoCase(word, "www.")) {
            Url(word);
            return;
        }
        while (!word.empty() && IsEdgePunctuation(word.front())) word.remove_prefix(1);
        while (!word.empty() && IsEdgePunctuation(word.back())) word.remove_suffix(1);
        if (word.size() < kShortestWord) return;
        if (word.size() <= kLongestWord) {
            AddLower(prefix, word);
            return;
        }
        std::string lower = Lower(word);
        std::size_t at = lower.find('@');
        if (at != std::string::npos && at > 0 && lower.find('.', at) != std::string::npos) {
            Add(std::string(prefix) + "email:" + lower.substr(at + 1));
            return;
        }
        Add(std::string(prefix) + "skip:" + lower[0] + " " + std::to_string(word.size() / 10 * 10));
    }

    // A token is known again by its 64-bit hash alone: a message repeats its words thousands of times, and
    // this costs no allocation and no comparison of text per word. (Two tokens of one hash would count as one;
    // at 64 bits that does not happen to the tokens of a message.)
    struct TSeen {};
    static constexpr std::size_t kFirstSlots = 4096;

    const bool FKeepText;
    std::vector<uint64_t> FHashes;
    std::vector<std::string> FTexts;
    TTokenTable<TSeen> FSeen{kFirstSlots};
    std::string FScratch;  // the token being made
    std::size_t FTextBudget;
};

// The bounds of the HTML reduction. A character reference is a name or number of a few octets; a tag holds a
// link or two, and a link's host stands at its beginning. Whatever a tag holds, reading its links costs at most
// kMaxLinksPerTag times kLongestLink octets for each of the three attributes.
constexpr std::size_t kLongestReference = 8;  // octets between "&" and ";"
constexpr std::size_t kMaxLinksPerTag = 8;    // of each of href=, src= and action=
constexpr std::size_t kLongestLink = 4096;    // octets of a link's value looked at

// The hosts of the links in `tag` (the text between "<" and ">"), wherever href=, src= or action= stand in it.
void TagLinks(std::string_view tag, TTokens& tokens) {
    for (std::string_view attribute : {"href=", "src=", "action="}) {
        std::size_t at = FindNoCase(tag, attribute, 0);
        for (std::size_t links = 0; at != std::string_view::npos && links < kMaxLinksPerTag; ++links) {
            std::string_view value = tag.substr(at + attribute.size(), kLongestLink);
            if (!value.empty() && (value[0] == '"' || value[0] == '\'')) value.remove_prefix(1);
            tokens.Url(value.substr(0, value.find_first_of("\"' >")));
            at = FindNoCase(tag, attribute, at + 1);
        }
    }
}

// The text of an HTML document without its tags, scripts and styles, with the hosts of its links and the
// names of its tags given to `tokens`. Every scan moves forward only: the cost follows the length of `html`.
std::string HtmlText(std::string_view html, TTokens& tokens) {
    std::string text;
    text.reserve(html.size() / 2);
    std::size_t i = 0;
    while (i < html.size()) {
        // The text up to the next tag or character reference, as it stands.
        const std::size_t mark = std::min(html.find_first_of("<&", i), html.size());
        text.append(html.substr(i, mark - i));
        i = mark;
        if (i == html.size()) break;
        if (html[i] == '&') {
            // Character references stand for one character: a blank keeps the words apart.
            const std::string_view reference = html.substr(i + 1, kLongestReference);
            const std::size_t semicolon = reference.find(';');
            if (semicolon == std::string_view::npos) {
                text += html[i++];
            } else {
                text += reference.substr(0, semicolon) == "amp" ? '&' : ' ';
                i += semicolon + 2;
            }
            continue;
        }
        std::size_t close = std::min(html.find('>', i), html.size());
        const std::string_view tag = html.substr(i + 1, close - i - 1);
        std::size_t nameEnd = 0;
        while (nameEnd < tag.size() && nameEnd < 16 && !IsSpace(static_cast<unsigned char>(tag[nameEnd]))) ++nameEnd;
        const std::string name = Lower(tag.substr(0, nameEnd));
        if (!name.empty() && name[0] != '/' && name[0] != '!') tokens.Add("html:" + name);
        TagLinks(tag, tokens);
        // Scripts and styles are no text to read. The reading goes on inside their end tag, whose name the
        // classifier has always seen as a word.
        if (name == "script" || name == "style") close = std::min(FindNoCase(html, "</" + name, close), html.size());
        text += ' ';
        i = close + 1;
    }
    return text;
}

// Converters of character sets to UTF-8, each opened once a thread: glibc loads a converter's module each time one
// is opened, which cost more than converting the message. The first kMaxConverters character sets that the
// thread's mail names are kept open (those that cannot be opened too, as such); any further one is opened for its
// message alone.
class TConverters {
public:
    static constexpr std::size_t kMaxConverters = 16;

    TConverters() = default;
    TConverters(const TConverters&) = delete;
    TConverters& operator=(const TConverters&) = delete;
    ~TConverters() {
        for (const auto& [name, converter] : FOpen)
            if (converter != kNone) g_mime_iconv_close(converter);
    }

    // `text` in `charset` as UTF-8: an octet that is no character of it is left out, and an incomplete one at the
    // end too. Nothing when the character set is unknown.
    std::optional<std::string> ToUtf8(const char* charset, std::string_view text) {
        const std::string name = Lower(std::string_view(charset).substr(0, 64));
        auto known = std::find_if(FOpen.begin(), FOpen.end(), [&](const auto& open) { return open.first == name; });
        if (known != FOpen.end()) return Convert(known->second, text);
        const iconv_t converter = g_mime_iconv_open("UTF-8", name.c_str());
        if (FOpen.size() < kMaxConverters) {
            FOpen.emplace_back(name, converter);
            return Convert(converter, text);
        }
        std::optional<std::string> converted = Convert(converter, text);
        if (converter != kNone) g_mime_iconv_close(converter);
        return converted;
    }

private:
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

    static std::optional<std::string> Convert(iconv_t converter, std::string_view text) {
        if (converter == kNone) return std::nullopt;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        std::string out(text.size() + text.size() / 2 + 16, '\0');
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size(), used = 0;
        while (inLeft > 0) {
            char* to = out.data() + used;
            std::size_t toLeft = out.size() - used;
            const std::size_t result = iconv(converter, &in, &inLeft, &to, &toLeft);
            used = static_cast<std::size_t>(to - out.data());
            if (result != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
            } else if (errno == EILSEQ) {
                ++in;
                --inLeft;
            } else {
                break;
            }
        }
        out.resize(used);
        return out;
    }

    std::vector<std::pair<std::string, iconv_t>> FOpen;
};

// The decoded, UTF-8 text of a leaf part, at most `budget` octets of it.
std::string DecodedText(GMimePart* part, std::size_t budget) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr || budget == 0) return {};
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    if (raw == nullptr) return {};
    TGPtr<GMimeStream> out(g_mime_stream_mem_new());
    TGPtr<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
        TGPtr<GMimeFilter> decode(g_mime_filter_basic_new(encoding, FALSE));
        if (decode) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decode.get());
    }
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    const bool convert =
        charset != nullptr && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0;
    // Text of four octets a character (UTF-32) is a quarter of that in UTF-8 at worst.
    const std::size_t decodedBudget = convert ? 4 * budget : budget;
    g_mime_stream_reset(raw);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    char chunk[kDecodeChunk];
    for (;;) {
        ssize_t n = g_mime_stream_read(raw, chunk, sizeof chunk);
        if (n <= 0) break;
        g_mime_stream_write(filtered.get(), chunk, static_cast<std::size_t>(n));
        if (bytes->len >= decodedBudget) break;
    }
    g_mime_stream_flush(filtered.get());
    std::string_view decoded(reinterpret_cast<const char*>(bytes->data), bytes->len);
    std::optional<std::string> converted;
    if (convert) {
        thread_local TConverters converters;
        // An unknown character set: the octets are taken as they are.
        converted = converters.ToUtf8(charset, decoded);
    }
    return std::string((converted ? std::string_view(*converted) : decoded).substr(0, budget));
}

void PartTokens(GMimeObject* object, int depth, std::size_t& parts, TTokens& tokens);

void LeafTokens(GMimePart* part, TTokens& tokens) {
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    // GMime gives the type as a new string of ours to free.
    std::unique_ptr<char, decltype(&g_free)> typeText(
        type != nullptr ? g_mime_content_type_get_mime_type(type) : nullptr, g_free);
    std::string mimeType = type != nullptr ? Lower(typeText ? typeText.get() : "") : "text/plain";
    tokens.Add("content-type:" + mimeType.substr(0, 40));
    GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
    if (encoding != GMIME_CONTENT_ENCODING_DEFAULT)
        tokens.Add(std::string("cte:") + g_mime_content_encoding_to_string(encoding));
    if (const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"))
        tokens.Add("charset:" + Lower(std::string_view(charset).substr(0, 30)));
    if (const char* filename = g_mime_part_get_filename(part)) {
        std::string_view name(filename);
        std::size_t dot = name.rfind('.');
        tokens.Add("filename:" +
                   (dot == std::string_view::npos ? std::string("none") : Lower(name.substr(dot + 1, 8))));
    }
    if (!mimeType.starts_with("text/")) return;
    std::string text = DecodedText(part, tokens.Budget());
    text.resize(tokens.Budgeted(text).size());
    if (mimeType == "text/html")
        tokens.Words("", HtmlText(text, tokens));
    else
        tokens.Words("", text);
}

void PartTokens(GMimeObject* object, int depth, std::size_t& parts, TTokens& tokens) {
    if (object == nullptr || depth > kMaxMimeDepth || ++parts > kMaxMimeParts || tokens.Budget() == 0) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            PartTokens(g_mime_multipart_get_part(multipart, i), depth + 1, parts, tokens);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) PartTokens(g_mime_message_get_mime_part(inner), depth + 1, parts, tokens);
    } else if (GMIME_IS_PART(object)) {
        LeafTokens(GMIME_PART(object), tokens);
    }
}

void AddressTokens(std::string_view field, InternetAddressList* list, TTokens& tokens) {
    if (list == nullptr) return;
    int count = internet_address_list_length(list);
    tokens.Add(std::string(field) + "count:" + std::to_string(std::min(count, 10)));
    for (int i = 0; i < count && i < 20; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (const char* name = internet_address_get_name(address))
            tokens.Words(std::string(field) + "name:", std::string_view(name).substr(0, kMaxHeaderValue));
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr == nullptr) continue;
        std::string lower = Lower(std::string_view(addr).substr(0, 200));
        tokens.Add(std::string(field) + "addr:" + lower);
        std::size_t at = lower.find('@');
        if (at != std::string::npos) tokens.Add(std::string(field) + "domain:" + lower.substr(at + 1));
    }
}

// The hosts that a Received line names, by their last two labels, and the networks of its addresses.
void ReceivedTokens(std::string_view value, TTokens& tokens) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() &&
               (IsSpace(static_cast<unsigned char>(value[i])) || value[i] == '(' || value[i] == '['))
            ++i;
        std::size_t start = i;
        while (i < value.size() && !IsSpace(static_cast<unsigned char>(value[i])) && value[i] != ')' && value[i] != ']')
            ++i;
        std::string word = Lower(value.substr(start, i - start));
        if (i < value.size()) ++i;
        if (word.find('.') == std::string::npos || word.find('@') != std::string::npos) continue;
        bool numeric = std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        std::size_t cut = numeric ? word.find('.', word.find('.') + 1) : word.rfind('.', word.rfind('.') - 1);
        if (numeric) {
            if (cut != std::string::npos) tokens.Add("received:ip " + word.substr(0, cut));
        } else if (word.back() != '.' && word.front() != '.') {
            tokens.Add("received:" + (cut == std::string::npos ? word : word.substr(cut + 1)));
        }
    }
}

void HeaderTokens(GMimeMessage* message, TTokens& tokens) {
    if (const char* subject = g_mime_message_get_subject(message)) {
        std::string_view text = std::string_view(subject).substr(0, kMaxHeaderValue);
        tokens.Words("subject:", text);
        // Shouting and excitement say something of their own.
        if (std::count(text.begin(), text.end(), '!') >= 2) tokens.Add("subject:!!");
        std::size_t upper = std::count_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        std::size_t letters = std::count_if(text.begin(), text.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
        if (letters >= 8 && upper * 10 >= letters * 7) tokens.Add("subject:SHOUTING");
    } else {
        tokens.Add("subject:none");
    }
    AddressTokens("from:", g_mime_message_get_from(message), tokens);
    AddressTokens("reply-to:", g_mime_message_get_reply_to(message), tokens);
    AddressTokens("to:", g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), tokens);
    AddressTokens("cc:", g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC), tokens);
    if (const char* id = g_mime_message_get_message_id(message)) {
        std::string_view value(id);
        std::size_t at = value.rfind('@');
        tokens.Add("message-id:" +
                   (at == std::string_view::npos ? std::string("none") : Lower(value.substr(at + 1, 60))));
    } else {
        tokens.Add("message-id:missing");
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count && i < 500; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        const char* value = g_mime_header_get_value(header);
        if (name == nullptr) continue;
        std::string lowerName = Lower(std::string_view(name).substr(0, 40));
        tokens.Add("header:" + lowerName);
        if (value == nullptr) continue;
        std::string_view text = std::string_view(value).substr(0, kMaxHeaderValue);
        if (lowerName == "received")
            ReceivedTokens(text, tokens);
        else if (lowerName == "x-mailer" || lowerName == "user-agent")
            tokens.Add("x-mailer:" + Lower(text.substr(0, 40)));
        else if (lowerName == "content-type")
            tokens.Add("top-type:" + Lower(text.substr(0, text.find(';')).substr(0, 40)));
        else if (lowerName == "x-priority" || lowerName == "importance" || lowerName == "precedence" ||
                 lowerName == "list-id" || lowerName == "organization")
            tokens.Add(lowerName + ":" + Lower(text.substr(0, 40)));
    }
}

// The tokens of `message` go into `tokens`.
void Read(std::string_view message, TTokens& tokens) {
    InitGMime();
    // GMime is given what it can parse in bounded time (and stack): all of ordinary mail.
    const std::string bounded = platform::BoundMail(message);
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bounded.data(), bounded.size()));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // A message with a leading mbox "From " line is still a message.
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    TGPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!parsed) {
        tokens.Words("", tokens.Budgeted(message));
        return;
    }
    HeaderTokens(parsed.get(), tokens);
    std::size_t parts = 0;
    PartTokens(g_mime_message_get_mime_part(parsed.get()), 0, parts, tokens);
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view message) {
    TTokens tokens(kMaxTokenizedText, true);
    Read(message, tokens);
    return tokens.TakeTexts();
}

std::vector<uint64_t> TokenHashes(std::string_view message) {
    TTokens tokens(kMaxTokenizedText, false);
    Read(message, tokens);
    return tokens.TakeHashes();
}

}  // namespace engine
