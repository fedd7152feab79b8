#include "platform/MailBounds.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <iterator>
#include <utility>

#include "platform/Text.h"

namespace platform {

namespace {

// The fields that the readers take from a message's own header: the tokenizer's and the fetch's. The first
// six are the address fields, in the order of their bounds.
constexpr std::string_view kKeptFields[] = {
    "From",
    "Sender",
    "Reply-To",
    "To",
    "Cc",
    "Bcc",
    "Subject",
    "Date",
    "Message-ID",
    "MIME-Version",
    "Content-Type",
    "Content-Transfer-Encoding",
    "Content-Disposition",
    "Received",
    "X-Mailer",
    "User-Agent",
    "X-Priority",
    "Importance",
    "Precedence",
    "List-Id",
    "Organization",
};
constexpr std::size_t kAddressFields = 6;
constexpr std::size_t kContentType = 10;
constexpr std::size_t kContentDisposition = 12;
constexpr std::size_t kNoField = std::size(kKeptFields);
// The fields after which the parser ends a message's header at a line that is no field: From, To, Cc, Subject,
// Date.
constexpr std::size_t kMessageFields[] = {0, 3, 4, 6, 7};

std::size_t KeptField(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kKeptFields); ++i)
        if (EqualsNoCase(name, kKeptFields[i])) return i;
    return kNoField;
}

// How many octets of `text` come before the separator that passes `max`, counting the separators it keeps
// in `count`.
std::size_t BeforeItemBound(std::string_view text, std::string_view separators, std::size_t& count, std::size_t max) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (separators.find(text[i]) == std::string_view::npos) continue;
        if (count == max) return i;
        ++count;
    }
    return text.size();
}

// Where a header stands: the message's own, one after a line that may be a boundary (a part's), or the header
// of a message inside a part.
enum class THeaderKind { Message, Part, Inner };

// One pass over the lines of a message. It follows the headers as a MIME parser meets them; where it cannot
// tell (a line that begins with "--" may be a boundary or text; a header may end early at a line that is no
// field) it takes what costs the parser more, so that what it lets through is never more than the bounds.
class TMailBounder {
public:
    TMailBounder(std::string_view message, std::size_t octets) : FMessage(message.substr(0, octets)) {
        FOut.reserve(FMessage.size());
        StartHeader(THeaderKind::Message);
    }

    std::string Take() {
        for (std::size_t start = 0; start < FMessage.size();) {
            if (!FInHeader && !FMessage.substr(start).starts_with("--")) {
                // Content up to the next line that may be a boundary is given as it is.
                const std::size_t next = std::min(FMessage.find("\n--", start), FMessage.size() - 1) + 1;
                FOut += FMessage.substr(start, next - start);
                start = next;
                continue;
            }
            const std::size_t end = std::min(FMessage.find('\n', start), FMessage.size() - 1) + 1;
            Line(FMessage.substr(start, end - start));
            start = end;
        }
        return std::move(FOut);
    }

private:
    // `line` with its line end.
    void Line(std::string_view line) {
        std::string_view content = line;
        if (content.ends_with('\n')) content.remove_suffix(1);
        if (content.ends_with('\r')) content.remove_suffix(1);
        if (content.starts_with("--")) {
            if (++FBoundaryLines > kMaxBoundaryLines) {
                const std::size_t dashes = std::min(content.find_first_not_of('-'), content.size());
                line.remove_prefix(dashes);
                content.remove_prefix(dashes);
            } else if (!FInHeader || FKind != THeaderKind::Message) {
                // A boundary is followed by the header of a part. (In the message's own header such a line is
                // no boundary, but a line the parser passes over.)
                FOut += line;
                StartHeader(THeaderKind::Part);
                return;
            }
        }
        if (FInHeader)
            HeaderLine(line, content);
        else
            FOut += line;
    }

    void StartHeader(THeaderKind kind) {
        FInHeader = true;
        FKind = kind;
        FHasContentType = FMessageType = FHasMessageField = false;
        FSeen.reset();
        FField = kNoField;
        FDropping = FLimited = false;
    }

    // The empty line after a header: a message inside a part follows when the part's type says so, or when it
    // has none, as in a digest, whose parts are messages unless they say otherwise.
    void EndHeader() {
        if (FMessageType || (FKind == THeaderKind::Part && !FHasContentType))
            StartHeader(THeaderKind::Inner);
        else
            FInHeader = false;
    }

    void HeaderLine(std::string_view line, std::string_view content) {
        if (content.empty()) {
            FOut += line;
            EndHeader();
            return;
        }
        const bool full = FHeaderLines >= kMaxHeaderLines || FHeaderOctets + line.size() > kMaxHeaderOctets;
        const bool continuation = content[0] == ' ' || content[0] == '\t';
        const bool noField = !continuation && FieldName(content).empty();
        if (full && FKind == THeaderKind::Message && noField && !FHasMessageField) {
            // A line that is no field, which the parser passes over while the header has none of the fields of
            // a message: left out.
            FField = kNoField;
            FDropping = true;
            return;
        }
        if (full && (FKind != THeaderKind::Message || noField)) {
            // The header ends here (as the parser ends a message's header at a line that is no field, once it
            // has one of a message's fields); the parser reads the rest as content.
            while (FInHeader) {
                FOut += "\r\n";
                EndHeader();
            }
            FOut += line;
            return;
        }
        if (!continuation) {
            NewField(content, full);
        } else if (full && !FLimited) {
            // A field folded past the bounds goes on only if it is one that is kept.
            FDropping = FDropping || FField == kNoField;
            FLimited = true;
        }
        if (!full) {
            ++FHeaderLines;
            FHeaderOctets += line.size();
        }
        if (!FDropping) FieldLine(line, content);
    }

    // The name of the field that `content` begins, as the parser reads one (up to its colon, with no blank or
    // control character); empty when it begins none.
    static std::string_view FieldName(std::string_view content) {
        std::size_t nameEnd = 0;
        while (nameEnd < content.size() && content[nameEnd] != ':' &&
               static_cast<unsigned char>(content[nameEnd]) > ' ' && content[nameEnd] != 0x7f)
            ++nameEnd;
        return nameEnd < content.size() && content[nameEnd] == ':' ? content.substr(0, nameEnd) : std::string_view();
    }

    // The first line of a field, or of a line that is none (which the parser passes over).
    void NewField(std::string_view content, bool full) {
        const std::string_view name = FieldName(content);
        FField = name.empty() ? kNoField : KeptField(name);
        // The separators of a field are those of its value.
        FValueStart = name.empty() ? 0 : name.size() + 1;
        FFieldOctets = 0;
        FLimited = full;
        // Past the bounds, only the first field of each kept name goes on.
        FDropping = full && (FField == kNoField || FSeen[FField]);
        if (FField != kNoField) FSeen[FField] = true;
        if (FDropping) return;
        FHasContentType = FHasContentType || FField == kContentType;
        FHasMessageField = FHasMessageField || std::find(std::begin(kMessageFields), std::end(kMessageFields),
                                                         FField) != std::end(kMessageFields);
    }

    void FieldLine(std::string_view line, std::string_view content) {
        if (FField == kContentType && FindNoCase(content, "message/") != std::string_view::npos) FMessageType = true;
        std::size_t kept = content.size();
        if (FLimited) kept = std::min(kept, kMaxKeptField - std::min(FFieldOctets, kMaxKeptField));
        const std::size_t valueStart = std::min(std::exchange(FValueStart, 0), kept);
        const std::string_view value = content.substr(valueStart, kept - valueStart);
        if (FField < kAddressFields)
            kept = valueStart + BeforeItemBound(value, ",:;", FAddressItems[FField], kMaxAddressItems);
        else if (FField == kContentType || FField == kContentDisposition)
            kept = valueStart + BeforeItemBound(value, ";", FParameterItems, kMaxParameterItems);
        FFieldOctets += kept;
        if (kept == content.size()) {
            FOut += line;
            return;
        }
        // The rest of the field is left out. A line cut to nothing is left out whole: an empty line would end
        // the header.
        FDropping = true;
        if (kept > 0) {
            FOut += content.substr(0, kept);
            FOut += line.substr(content.size());
        }
    }

    const std::string_view FMessage;
    std::string FOut;
    std::size_t FHeaderLines = 0, FHeaderOctets = 0, FParameterItems = 0, FBoundaryLines = 0;
    std::array<std::size_t, kAddressFields> FAddressItems{};
    // The header being read.
    bool FInHeader = false;
    THeaderKind FKind = THeaderKind::Message;
    bool FHasContentType = false;               // it has a Content-Type field
    bool FMessageType = false;                  // and that names a message type
    bool FHasMessageField = false;              // it has a field that only a message's header has
    std::bitset<std::size(kKeptFields)> FSeen;  // the kept names it has had
    // The field being read: its index in kKeptFields (kNoField when none), whether the rest of it is left
    // out, whether it is cut to kMaxKeptField, and how many of its octets are given.
    std::size_t FField = kNoField;
    bool FDropping = false, FLimited = false;
    std::size_t FFieldOctets = 0;
    std::size_t FValueStart = 0;  // where the value begins in the field's first line, until that is read
};

}  // namespace

std::string BoundMail(std::string_view message, std::size_t octets) { return TMailBounder(message, octets).Take(); }

}  // namespace platform
