#pragma once
// The listed entries in memory, and the never-list: what answers every check without asking the store.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "listd/ListStore.h"

namespace listd {

enum class TVerdict { Ok, Block, Virus };

// Thread-safe: checks share a lock, changes take it alone.
class TListIndex {
public:
    explicit TListIndex(int64_t minNetworks) : FMinNetworks(minNetworks) {}

    // Takes in the listed ones of `entries` and drops the others, as their states say now.
    void Apply(const std::vector<TEntryRecord>& entries);
    void SetNeverList(const std::vector<std::string>& values);

    // The verdict on a message, as the engine's own rule test would match its facts (upper-cased here): Virus
    // when a matching entry carries the operator's virus mark, Block when another one matches, else Ok. Entries
    // that name a never-listed sender or domain do not match.
    TVerdict Check(std::string_view sender, std::string_view domain, std::string_view subject) const;
    // True when `key` names a never-listed address or domain, or an address of a never-listed domain; a
    // domain's parents count too ("MAIL.EXAMPLE.ORG" is never listed with "EXAMPLE.ORG").
    bool NamesNeverListed(const TEntryKey& key) const;

    int64_t MinNetworks() const { return FMinNetworks; }
    std::size_t Size() const;

private:
    struct THash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using TSet = std::unordered_set<std::string, THash, std::equal_to<>>;

    // REQUIRES: FLock held.
    bool SenderNeverListed(std::string_view sender) const;
    bool DomainNeverListed(std::string_view domain) const;

    const int64_t FMinNetworks;
    mutable std::shared_mutex FLock;
    // By IndexKey: true when the entry carries the virus mark.
    std::unordered_map<std::string, bool, THash, std::equal_to<>> FEntries;  // guarded by FLock
    TSet FNeverList;                                                         // guarded by FLock
};

}  // namespace listd
