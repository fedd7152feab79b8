#pragma once
// A table keyed by TokenHash: the tokenizer's set of the tokens a message has given so far, and the
// classifier's counts in memory. Both look up every token of a message, so the table is flat: open addressing
// with linear probing in a power-of-two array, no node to chase and no division per lookup.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine {

// Keys are TokenHash values; 0 marks an empty slot, and the tokenizer makes no token of hash 0. Not
// thread-safe.
template <typename TValue>
class TTokenTable {
public:
    // `firstSlots`: a power of two.
    explicit TTokenTable(std::size_t firstSlots = 1024) : FFirstSlots(firstSlots), FSlots(firstSlots) {}

    // The value of `hash`, or nullptr when it has none.
    const TValue* Find(uint64_t hash) const {
        if (FSize == 0) return nullptr;
        for (std::size_t i = Home(hash);; i = Next(i)) {
            if (FSlots[i].Hash == hash) return &FSlots[i].Value;
            if (FSlots[i].Hash == kEmpty) return nullptr;
        }
    }
    // The value of `hash`, made when it has none; true when it was made.
    std::pair<TValue&, bool> Emplace(uint64_t hash) {
        if ((FSize + 1) * 10 > FSlots.size() * 7) Grow();
        std::size_t i = Home(hash);
        for (; FSlots[i].Hash != kEmpty; i = Next(i))
            if (FSlots[i].Hash == hash) return {FSlots[i].Value, false};
        FSlots[i].Hash = hash;
        ++FSize;
        return {FSlots[i].Value, true};
    }
    TValue& operator[](uint64_t hash) { return Emplace(hash).first; }
    // Forgets `hash`. Each entry after it in its run moves back into the gap when its home allows, so that
    // every entry stays reachable from its home without a tombstone.
    void Erase(uint64_t hash) {
        if (FSize == 0) return;
        std::size_t gap = Home(hash);
        for (; FSlots[gap].Hash != hash; gap = Next(gap))
            if (FSlots[gap].Hash == kEmpty) return;
        for (std::size_t i = Next(gap); FSlots[i].Hash != kEmpty; i = Next(i)) {
            // An entry may fill the gap when the gap lies on its way from its home to where it is.
            const std::size_t home = Home(FSlots[i].Hash);
            if (Distance(home, i) >= Distance(gap, i)) {
                FSlots[gap] = FSlots[i];
                gap = i;
            }
        }
        FSlots[gap] = {};
        --FSize;
    }
    void Clear() {
        FSlots.assign(FFirstSlots, {});
        FSize = 0;
    }
    std::size_t Size() const { return FSize; }

private:
    static constexpr uint64_t kEmpty = 0;
    struct TSlot {
        uint64_t Hash = kEmpty;
        [[no_unique_address]] TValue Value{};
    };

    std::size_t Home(uint64_t hash) const { return static_cast<std::size_t>(hash) & (FSlots.size() - 1); }
    std::size_t Next(std::size_t i) const { return (i + 1) & (FSlots.size() - 1); }
    // How many steps from `from` forward to `to`, around the end of the array.
    std::size_t Distance(std::size_t from, std::size_t to) const { return (to - from) & (FSlots.size() - 1); }
    void Grow() {
        std::vector<TSlot> old(FSlots.size() * 2);
        old.swap(FSlots);
        for (const TSlot& slot : old) {
            if (slot.Hash == kEmpty) continue;
            std::size_t i = Home(slot.Hash);
            while (FSlots[i].Hash != kEmpty) i = Next(i);
            FSlots[i] = slot;
        }
    }

    std::size_t FFirstSlots;
    std::vector<TSlot> FSlots;
    std::size_t FSize = 0;
};

// How many junk and good messages learned held a token.
struct TTokenCount {
    uint32_t Junk = 0;
    uint32_t Good = 0;
};
using TTokenCounts = TTokenTable<TTokenCount>;

}  // namespace engine
