#pragma once
// What the global list holds: entries, each a rule kind with the values that kind compares, upper-cased, and
// the checks that decide which values may be listed at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace listd {

// The rule kinds, as the engine folds them: a bit sum of 1 the sender's address, 2 its domain, 4 the subject.
enum TKind : int32_t { kSender = 1, kDomain = 2, kSubject = 4, kSenderSubject = 5, kDomainSubject = 6 };

// The kind that `code` stands for: sender and domain (3) is a sender entry, all three (7) a sender and
// subject entry, as the engine folds them; nothing for a code of no kind.
std::optional<TKind> FoldKind(int64_t code);
// The readable name of a kind ("sender", "domain", "subject", "sender+subject", "domain+subject"), and back.
const char* KindName(TKind kind);
std::optional<TKind> KindFromName(std::string_view name);

// One entry: its kind and the values that the kind compares, upper-cased; the others are empty.
struct TEntryKey {
    TKind Kind = kSender;
    std::string Sender;
    std::string Domain;
    std::string Subject;

    // Keeps only the values of `kind`, upper-cased (a to z become A to Z, nothing else changes).
    static TEntryKey Make(TKind kind, std::string_view sender, std::string_view domain, std::string_view subject);
    bool operator==(const TEntryKey&) const = default;
};

bool KindHasSender(TKind kind);
bool KindHasDomain(TKind kind);
bool KindHasSubject(TKind kind);

// The key of an entry in the service's memory: the kind's digit, then its first value, then for the two
// kinds of two values a NUL and the subject. An address or a domain never holds a NUL (IsPlainAddress,
// IsDomainName), so no two entries share a key.
// Built into `out`, without allocating once `out` is large enough.
void IndexKey(std::string& out, const TEntryKey& key);
// The same key built from the parts.
void BuildIndexKey(std::string& out, TKind kind, std::string_view first, std::string_view subject = {});

// A plain address: local@domain, one "@", a local part of letters, digits and the usual signs (no quotes, no
// spaces, no leading, trailing or doubled dots), and a domain name as IsDomainName takes it.
bool IsPlainAddress(std::string_view address);
// A domain name of at least two labels, each of letters, digits and inner hyphens, the last not all digits.
bool IsDomainName(std::string_view domain);
// The part of a plain address after its "@".
std::string_view DomainOf(std::string_view address);

// Why an entry cannot be listed, as the service tells its reporters.
enum class TEntryFault {
    None,
    InvalidAddress,  // a sender kind whose sender is not a plain address, or a domain kind whose domain is no name
    NoSubject,       // a subject kind with an empty subject would match every message without one
};
TEntryFault CheckEntry(const TEntryKey& key);

}  // namespace listd
