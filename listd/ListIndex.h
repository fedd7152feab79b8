#pragma once
// The listed entries in memory, and the never-list: what answers every check without asking the store.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "listd/ListStore.h"

namespace listd {

enum class TVerdict { Ok, Block, Virus };

// Thread-safe: checks share a lock, changes take it alone.
//
// The entries are kept compact, for a list of millions: each key once, in an arena of large chunks, and an
// open-addressing table of 16-byte slots (the key's 64-bit hash and where the key is) that finds it, with a
// byte of each slot's hash beside it, so that a key that is not listed is told without reading the slots. The hash is
// keyed with a random key of the process, so that nobody can choose entries that collide; a hash that matches
// is confirmed by the key itself, so the answers are exact.
class TListIndex {
public:
    explicit TListIndex(int64_t minNetworks);

    // Takes in the listed ones of `entries` and drops the others, as their states say now.
    void Apply(const std::vector<TEntryRecord>& entries);
    void SetNeverList(const std::vector<std::string>& values);
    // Makes room for `entries` in all, so that taking in that many does not grow the table step by step.
    void Reserve(std::size_t entries);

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

    // A slot of the table: empty while Where is 0 (and its tag is 0); else Where is the key's place in the arena
    // plus one, shifted left by one, its lowest bit the virus mark.
    struct TSlot {
        uint64_t Hash = 0;
        uint64_t Where = 0;
    };
    // The table's memory, in huge pages where the system gives them: a table of millions is read at random,
    // and with small pages nearly every look-up would miss the processor's address cache as well.
    static void* AllocateTable(std::size_t bytes);
    template <typename T>
    struct TTableAllocator {
        using value_type = T;
        TTableAllocator() = default;
        template <typename U>
        TTableAllocator(const TTableAllocator<U>&) noexcept {}
        T* allocate(std::size_t count) { return static_cast<T*>(AllocateTable(count * sizeof(T))); }
        void deallocate(T* table, std::size_t) noexcept { std::free(table); }
        friend bool operator==(const TTableAllocator&, const TTableAllocator&) = default;
    };
    template <typename T>
    using TTable = std::vector<T, TTableAllocator<T>>;

    uint64_t HashOf(std::string_view key) const;
    // REQUIRES: FLock held.
    std::string_view KeyAt(uint64_t where) const;
    // The slot that holds `key`, or the empty one where it would go.
    std::size_t Find(std::string_view key, uint64_t hash) const;
    void Insert(std::string_view key, uint64_t hash, bool virus);
    void Erase(std::string_view key, uint64_t hash);
    // Puts `key` into the arena; its place.
    uint64_t Store(std::string_view key);
    // The table's size for `entries`: the present one, or as often doubled as they need.
    std::size_t SlotsFor(std::size_t entries) const;
    // Builds the table anew at `slots`, with the arena's dead keys left out when they are many.
    void Rebuild(std::size_t slots);
    bool SenderNeverListed(std::string_view sender) const;
    bool DomainNeverListed(std::string_view domain) const;

    const int64_t FMinNetworks;
    unsigned char FHashKey[16];
    mutable std::shared_mutex FLock;
    TTable<TSlot> FSlots;  // guarded by FLock; a power of two in size
    // Guarded by FLock: a byte for each slot, 0 for an empty one, else 7 bits of its hash. A check walks these,
    // a sixteenth of the table's size, and reads a slot only where the tag matches.
    TTable<uint8_t> FTags;
    std::size_t FCount = 0;  // guarded by FLock
    // Guarded by FLock: the entries of each kind, by its code; a check looks only for the kinds that are listed.
    std::size_t FKinds[kDomainSubject + 1] = {};
    std::vector<std::unique_ptr<char[]>> FChunks;  // guarded by FLock: the arena
    std::size_t FChunkUsed = 0;                    // guarded by FLock: bytes of the last chunk in use
    std::size_t FLiveBytes = 0, FDeadBytes = 0;    // guarded by FLock: the arena's keys, kept and dropped
    TSet FNeverList;                               // guarded by FLock
};

}  // namespace listd
