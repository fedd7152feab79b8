#include "listd/ListIndex.h"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace listd {

namespace {

// The arena's chunks: large enough that a million keys take a few dozen, small enough that the last one's
// unused end does not matter. A key longer than a chunk gets one of its own.
constexpr std::size_t kChunkBytes = 1 << 20;
// Each key in the arena is its length, then its bytes.
constexpr std::size_t kLengthBytes = sizeof(uint32_t);
// The table's first size, and how full it may get (in tenths) before it doubles: linear probing stays short
// below about 0.7.
constexpr std::size_t kFirstSlots = 1024;
constexpr std::size_t kMaxLoadTenths = 7;
// The size of a huge page, and the smallest table that asks for them.
constexpr std::size_t kHugePageBytes = 2 << 20;
// How many entries ahead of the one taken in Apply asks for its slot.
constexpr std::size_t kPrefetchAhead = 16;

// `text` upper-cased (a to z become A to Z, nothing else changes): `text` itself when it is so already, as
// the engine sends its facts, else a copy in `buffer`, which the thread keeps so that a check allocates nothing
// once the buffers have grown.
std::string_view Upper(std::string& buffer, std::string_view text) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (std::none_of(text.begin(), text.end(), lower)) return text;
    buffer.assign(text);
    for (char& c : buffer)
        if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
    return buffer;
}

// A slot's tag: zero while it is empty, else the top bits of its key's hash with the highest bit set.
constexpr uint8_t kEmptyTag = 0;
uint8_t TagOf(uint64_t hash) { return static_cast<uint8_t>(0x80 | (hash >> 57)); }

// A key's place in the arena: its chunk in the high half, its offset in the low.
uint64_t PlaceOf(uint64_t where) { return (where >> 1) - 1; }
uint64_t WhereOf(uint64_t place, bool virus) { return ((place + 1) << 1) | (virus ? 1 : 0); }

std::string_view KeyIn(const std::vector<std::unique_ptr<char[]>>& chunks, uint64_t where) {
    uint64_t place = PlaceOf(where);
    const char* at = chunks[place >> 32].get() + (place & 0xFFFFFFFFu);
    uint32_t length;
    std::memcpy(&length, at, kLengthBytes);
    return {at + kLengthBytes, length};
}

}  // namespace

TListIndex::TListIndex(int64_t minNetworks) : FMinNetworks(minNetworks), FSlots(kFirstSlots), FTags(kFirstSlots) {
    if (sodium_init() < 0) throw std::runtime_error("the system's random source cannot be used");
    static_assert(sizeof FHashKey == crypto_shorthash_KEYBYTES);
    crypto_shorthash_keygen(FHashKey);
}

void* TListIndex::AllocateTable(std::size_t bytes) {
    void* table = bytes < kHugePageBytes
                      ? std::malloc(bytes)
                      : std::aligned_alloc(kHugePageBytes, (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    if (table == nullptr) throw std::bad_alloc();
    // A hint only: without huge pages the table works the same, a little slower.
    if (bytes >= kHugePageBytes) madvise(table, bytes, MADV_HUGEPAGE);
    return table;
}

uint64_t TListIndex::HashOf(std::string_view key) const {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), FHashKey);
    uint64_t hash;
    std::memcpy(&hash, out, sizeof hash);
    return hash;
}

std::string_view TListIndex::KeyAt(uint64_t where) const { return KeyIn(FChunks, where); }

std::size_t TListIndex::Find(std::string_view key, uint64_t hash) const {
    const std::size_t mask = FSlots.size() - 1;
    const uint8_t tag = TagOf(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (FTags[i] == kEmptyTag) return i;
        if (FTags[i] == tag && FSlots[i].Hash == hash && KeyAt(FSlots[i].Where) == key) return i;
    }
}

uint64_t TListIndex::Store(std::string_view key) {
    std::size_t need = kLengthBytes + key.size();
    if (FChunks.empty() || FChunkUsed + need > std::max(kChunkBytes, need)) {
        FChunks.push_back(std::make_unique_for_overwrite<char[]>(std::max(kChunkBytes, need)));
        FChunkUsed = 0;
    }
    char* at = FChunks.back().get() + FChunkUsed;
    uint32_t length = static_cast<uint32_t>(key.size());
    std::memcpy(at, &length, kLengthBytes);
    std::memcpy(at + kLengthBytes, key.data(), key.size());
    uint64_t place = (static_cast<uint64_t>(FChunks.size() - 1) << 32) | FChunkUsed;
    FChunkUsed += need;
    FLiveBytes += need;
    return place;
}

void TListIndex::Rebuild(std::size_t slots) {
    TTable<TSlot> old = std::exchange(FSlots, TTable<TSlot>(slots));
    FTags = TTable<uint8_t>(slots);
    // The dropped keys are left out when they take more of the arena than the kept ones.
    std::vector<std::unique_ptr<char[]>> oldChunks;
    bool compact = FDeadBytes > FLiveBytes;
    if (compact) {
        oldChunks = std::exchange(FChunks, {});
        FChunkUsed = FLiveBytes = FDeadBytes = 0;
    }
    const std::size_t mask = slots - 1;
    for (TSlot slot : old) {
        if (slot.Where == 0) continue;
        if (compact) slot.Where = WhereOf(Store(KeyIn(oldChunks, slot.Where)), slot.Where & 1);
        std::size_t i = slot.Hash & mask;
        while (FTags[i] != kEmptyTag) i = (i + 1) & mask;
        FTags[i] = TagOf(slot.Hash);
        FSlots[i] = slot;
    }
}

std::size_t TListIndex::SlotsFor(std::size_t entries) const {
    std::size_t slots = FSlots.size();
    while (entries * 10 > slots * kMaxLoadTenths) slots *= 2;
    return slots;
}

void TListIndex::Reserve(std::size_t entries) {
    std::unique_lock lock(FLock);
    std::size_t slots = SlotsFor(entries);
    if (slots != FSlots.size()) Rebuild(slots);
}

void TListIndex::Insert(std::string_view key, uint64_t hash, bool virus) {
    std::size_t i = Find(key, hash);
    if (FTags[i] != kEmptyTag) {
        FSlots[i].Where = (FSlots[i].Where & ~uint64_t{1}) | (virus ? 1 : 0);
        return;
    }
    if (std::size_t slots = SlotsFor(FCount + 1); slots != FSlots.size()) {
        Rebuild(slots);
        i = Find(key, hash);
    }
    FTags[i] = TagOf(hash);
    FSlots[i] = {hash, WhereOf(Store(key), virus)};
    ++FCount;
}

void TListIndex::Erase(std::string_view key, uint64_t hash) {
    std::size_t i = Find(key, hash);
    if (FTags[i] == kEmptyTag) return;
    std::size_t bytes = kLengthBytes + key.size();
    FLiveBytes -= bytes;
    FDeadBytes += bytes;
    --FCount;
    // Linear probing without tombstones: each later slot of the run moves into the gap unless its home lies
    // between the gap and itself.
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t j = (i + 1) & mask; FTags[j] != kEmptyTag; j = (j + 1) & mask) {
        std::size_t home = FSlots[j].Hash & mask;
        bool staysPut = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (staysPut) continue;
        FTags[i] = FTags[j];
        FSlots[i] = FSlots[j];
        i = j;
    }
    FTags[i] = kEmptyTag;
    FSlots[i] = TSlot{};
    if (FDeadBytes > kChunkBytes && FDeadBytes > FLiveBytes) Rebuild(FSlots.size());
}

void TListIndex::Apply(const std::vector<TEntryRecord>& entries) {
    // The hashes first, outside the lock; then each entry's slot is asked of the memory a few entries ahead of
    // its turn: in a table of millions nearly every slot is a cache miss, and the misses then overlap.
    std::string key;
    std::vector<uint64_t> hashes(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        IndexKey(key, entries[i].Key);
        hashes[i] = HashOf(key);
    }
    std::unique_lock lock(FLock);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A kind that no check asks for (a store written by hand) could never match.
        if (entries[i].Key.Kind < kSender || entries[i].Key.Kind > kDomainSubject) continue;
        if (i + kPrefetchAhead < entries.size()) {
            std::size_t ahead = hashes[i + kPrefetchAhead] & (FSlots.size() - 1);
            __builtin_prefetch(&FTags[ahead]);
            __builtin_prefetch(&FSlots[ahead]);
        }
        IndexKey(key, entries[i].Key);
        std::size_t before = FCount;
        if (IsListed(entries[i].State, FMinNetworks))
            Insert(key, hashes[i], entries[i].State.Virus);
        else
            Erase(key, hashes[i]);
        FKinds[entries[i].Key.Kind] += FCount - before;  // wraps by one for an entry that went
    }
}

void TListIndex::SetNeverList(const std::vector<std::string>& values) {
    std::unique_lock lock(FLock);
    FNeverList = TSet(values.begin(), values.end());
}

std::size_t TListIndex::Size() const {
    std::shared_lock lock(FLock);
    return FCount;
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
    thread_local std::string senderBuffer, domainBuffer, subjectBuffer, key;
    std::string_view sender = Upper(senderBuffer, senderAsSent);
    std::string_view domain = Upper(domainBuffer, domainAsSent);
    std::string_view subject = Upper(subjectBuffer, subjectAsSent);

    std::shared_lock lock(FLock);
    bool useSender = !sender.empty() && (FNeverList.empty() || !SenderNeverListed(sender));
    bool useDomain = !domain.empty() && (FNeverList.empty() || !DomainNeverListed(domain));
    bool useSubject = !subject.empty();
    TVerdict verdict = TVerdict::Ok;
    auto look = [&](bool wanted, TKind kind, std::string_view first) {
        if (!wanted || verdict == TVerdict::Virus || FKinds[kind] == 0) return;
        BuildIndexKey(key, kind, first, subject);
        // A key that is not listed is mostly told by its tag alone, without reading the larger table.
        std::size_t i = Find(key, HashOf(key));
        if (FTags[i] != kEmptyTag) verdict = (FSlots[i].Where & 1) != 0 ? TVerdict::Virus : TVerdict::Block;
    };
    look(useSender, kSender, sender);
    look(useDomain, kDomain, domain);
    look(useSubject, kSubject, subject);
    look(useSender && useSubject, kSenderSubject, sender);
    look(useDomain && useSubject, kDomainSubject, domain);
    return verdict;
}

}  // namespace listd
