#include "listd/ListIndex.h"

#include <mutex>

namespace listd {

namespace {

// Upper-cases into a buffer that the thread keeps, so that a check allocates nothing once the buffers have
// grown: a to z become A to Z, nothing else changes.
void UpperInto(std::string& out, std::string_view text) {
    out.assign(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

}  // namespace

void TListIndex::Apply(const std::vector<TEntryRecord>& entries) {
    std::unique_lock lock(FLock);
    for (const TEntryRecord& entry : entries) {
        std::string key = IndexKey(entry.Key);
        if (IsListed(entry.State, FMinNetworks))
            FEntries.insert_or_assign(std::move(key), entry.State.Virus);
        else
            FEntries.erase(key);
    }
}

void TListIndex::SetNeverList(const std::vector<std::string>& values) {
    std::unique_lock lock(FLock);
    FNeverList = TSet(values.begin(), values.end());
}

std::size_t TListIndex::Size() const {
    std::shared_lock lock(FLock);
    return FEntries.size();
}

bool TListIndex::DomainNeverListed(std::string_view domain) const {
    while (!domain.empty()) {
        if (FNeverList.contains(domain)) return true;
        std::size_t dot = domain.find('.');
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
    }
    return false;
}

bool TListIndex::SenderNeverListed(std::string_view sender) const {
    return FNeverList.contains(sender) || DomainNeverListed(DomainOf(sender));
}

bool TListIndex::NamesNeverListed(const TEntryKey& key) const {
    std::shared_lock lock(FLock);
    if (FNeverList.empty()) return false;
    return (KindHasSender(key.Kind) && SenderNeverListed(key.Sender)) ||
           (KindHasDomain(key.Kind) && DomainNeverListed(key.Domain));
}

TVerdict TListIndex::Check(std::string_view senderAsSent, std::string_view domainAsSent,
                           std::string_view subjectAsSent) const {
    // The engine sends its facts upper-cased already; another client may not.
    thread_local std::string sender, domain, subject, key;
    UpperInto(sender, senderAsSent);
    UpperInto(domain, domainAsSent);
    UpperInto(subject, subjectAsSent);

    std::shared_lock lock(FLock);
    bool useSender = !sender.empty() && (FNeverList.empty() || !SenderNeverListed(sender));
    bool useDomain = !domain.empty() && (FNeverList.empty() || !DomainNeverListed(domain));
    bool useSubject = !subject.empty();
    TVerdict verdict = TVerdict::Ok;
    auto look = [&](bool wanted, TKind kind, std::string_view first) {
        if (!wanted || verdict == TVerdict::Virus) return;
        BuildIndexKey(key, kind, first, subject);
        auto found = FEntries.find(std::string_view(key));
        if (found != FEntries.end()) verdict = found->second ? TVerdict::Virus : TVerdict::Block;
    };
    look(useSender, kSender, sender);
    look(useDomain, kDomain, domain);
    look(useSubject, kSubject, subject);
    look(useSender && useSubject, kSenderSubject, sender);
    look(useDomain && useSubject, kDomainSubject, domain);
    return verdict;
}

}  // namespace listd
