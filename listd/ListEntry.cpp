/*
 * Maps the engine's rule codes and the readable names onto TKind, builds an entry's key with only
 * the values its kind compares, and checks those values. The three KindHas tests are the bit tests
 * that Make, IndexKey and CheckEntry all lean on. IndexKey flattens a key into the one string that
 * names it in memory. CheckEntry decides, through IsPlainAddress and IsDomainName, whether a key
 * may be listed at all.
 */
#include "listd/ListEntry.h"

#include <array>
#include <cstring>

#include "platform/Text.h"

namespace listd {

namespace {

// The pairs that KindName and KindFromName search in both directions: a kind missing here gets
// "?", and a name missing here gets no kind.
struct TKindName {
    TKind Kind;
    const char* Name;
};
constexpr std::array<TKindName, 5> kKindNames = {{{kSender, "sender"},
                                                  {kDomain, "domain"},
                                                  {kSubject, "subject"},
                                                  {kSenderSubject, "sender+subject"},
                                                  {kDomainSubject, "domain+subject"}}};

// Longest local part and domain that mail allows.
constexpr std::size_t kMaxLocalPart = 64;
// The 253 bounds the whole name with its dots; the 63 bounds each label between two dots.
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxLabel = 63;
// The signs that a local part may hold besides letters, digits and inner dots.
constexpr const char* kLocalSigns = "!#$%&'*+/=?^_`{|}~-";

bool IsLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsLocalPart(std::string_view local) {
    // The end tests also keep the look at local[i + 1] in range: a dot is never last, so every dot
    // has a next character.
    if (local.empty() || local.size() > kMaxLocalPart || local.front() == '.' || local.back() == '.') return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        char c = local[i];
        // A dot may not be followed by another, as in "a..b". Any other character must be a
        // letter, a digit or one of kLocalSigns. A NUL is tested apart because strchr finds the
        // string's own terminator when asked for '\0', so a NUL would otherwise pass as a sign;
        // this test keeps NUL out of the index key.
        if (c == '.') {
            if (local[i + 1] == '.') return false;
        } else if (!IsLetterOrDigit(c) && (c == '\0' || std::strchr(kLocalSigns, c) == nullptr)) {
            return false;
        }
    }
    return true;
}

bool IsLabel(std::string_view label) {
    // Hyphens are allowed only inside a label, so "-a" and "a-" are refused.
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!IsLetterOrDigit(c) && c != '-') return false;
    return true;
}

}  // namespace

// Example: 3 (sender and domain) folds to kSender, and 7 (all three) folds to kSenderSubject; 0,
// and any code above 7, gives nothing.
std::optional<TKind> FoldKind(int64_t code) {
    switch (code) {
        case 1:
        case 3:
            return kSender;
        case 2:
            return kDomain;
        case 4:
            return kSubject;
        case 5:
        case 7:
            return kSenderSubject;
        case 6:
            return kDomainSubject;
        default:
            return std::nullopt;
    }
}

const char* KindName(TKind kind) {
    for (const TKindName& k : kKindNames)
        if (k.Kind == kind) return k.Name;
    return "?";
}

std::optional<TKind> KindFromName(std::string_view name) {
    for (const TKindName& k : kKindNames)
        if (name == k.Name) return k.Kind;
    return std::nullopt;
}

bool KindHasSender(TKind kind) { return kind == kSender || kind == kSenderSubject; }
bool KindHasDomain(TKind kind) { return kind == kDomain || kind == kDomainSubject; }
bool KindHasSubject(TKind kind) { return kind == kSubject || kind == kSenderSubject || kind == kDomainSubject; }

TEntryKey TEntryKey::Make(TKind kind, std::string_view sender, std::string_view domain, std::string_view subject) {
    TEntryKey key;
    key.Kind = kind;
    // Values that the kind does not compare stay empty, so two keys of one kind with the same
    // compared values are equal, whatever else was passed.
    if (KindHasSender(kind)) key.Sender = platform::UpperAscii(sender);
    if (KindHasDomain(kind)) key.Domain = platform::UpperAscii(domain);
    if (KindHasSubject(kind)) key.Subject = platform::UpperAscii(subject);
    return key;
}

void BuildIndexKey(std::string& out, TKind kind, std::string_view first, std::string_view subject) {
    out.clear();
    // Kinds run from 1 to 6, so the prefix is always one digit character: '1' for kSender up to
    // '6' for kDomainSubject.
    out += static_cast<char>('0' + kind);
    out += first;
    if (kind == kSenderSubject || kind == kDomainSubject) {
        out += '\0';
        out += subject;
    }
}

void IndexKey(std::string& out, const TEntryKey& key) {
    // The first value is the sender if the kind has one, else the domain, else the subject.
    std::string_view first = KindHasSender(key.Kind) ? key.Sender : KindHasDomain(key.Kind) ? key.Domain : key.Subject;
    BuildIndexKey(out, key.Kind, first, key.Subject);
}

bool IsDomainName(std::string_view domain) {
    // An empty domain fails below: its first label is empty.
    if (domain.size() > kMaxDomain) return false;
    std::size_t labels = 0;
    std::string_view last;
    while (true) {
        std::size_t dot = domain.find('.');
        last = domain.substr(0, dot);
        if (!IsLabel(last)) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
    }
    bool lastAllDigits = last.find_first_not_of("0123456789") == std::string_view::npos;
    return labels >= 2 && !lastAllDigits;
}

bool IsPlainAddress(std::string_view address) {
    std::size_t at = address.find('@');
    // Both no "@" and a second "@" anywhere refuse the address.
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
    return IsLocalPart(address.substr(0, at)) && IsDomainName(address.substr(at + 1));
}

std::string_view DomainOf(std::string_view address) {
    std::size_t at = address.find('@');
    // Without an "@" the answer is an empty view.
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

TEntryFault CheckEntry(const TEntryKey& key) {
    // The checks run in this order, so a sender+subject key with a bad address and no subject is
    // reported as InvalidAddress.
    if (KindHasSender(key.Kind) && !IsPlainAddress(key.Sender)) return TEntryFault::InvalidAddress;
    if (KindHasDomain(key.Kind) && !IsDomainName(key.Domain)) return TEntryFault::InvalidAddress;
    if (KindHasSubject(key.Kind) && key.Subject.empty()) return TEntryFault::NoSubject;
    return TEntryFault::None;
}

}  // namespace listd
