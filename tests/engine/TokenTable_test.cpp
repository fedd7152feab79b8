// The table keyed by TokenHash, as the classifier keeps its counts in it, against a plain map: inserting, finding,
// erasing (runs that wrap around the end of the array included) and growing.

#include "engine/TokenTable.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

using engine::TTokenCount;
using engine::TTokenCounts;

TEST(TokenTableTest, KeepsWhatAPlainMapKeepsThroughInsertsErasesAndGrowth) {
    // Most keys share their low bits with others, at the end of a table of 1,024, 2,048 or 4,096 slots (the
    // sizes it passes through), so that long runs form and wrap around the end of the array.
    std::mt19937_64 random(7);
    std::vector<uint64_t> keys;
    for (uint64_t i = 1; i <= 3000; ++i) {
        const uint64_t home = i % 4 == 0 ? random() : (uint64_t{1} << (9 + i % 4)) - 1 - random() % 6;
        keys.push_back((random() << 20) | home);
    }
    TTokenCounts table;
    std::unordered_map<uint64_t, TTokenCount> model;
    for (int step = 0; step < 200000; ++step) {
        const uint64_t key = keys[random() % keys.size()];
        switch (random() % 3) {
            case 0:
            case 1: {
                TTokenCount& count = table[key];
                ++count.Junk;
                count.Good += 2;
                TTokenCount& expected = model[key];
                ++expected.Junk;
                expected.Good += 2;
                break;
            }
            case 2:
                table.Erase(key);
                model.erase(key);
                break;
        }
    }
    EXPECT_EQ(table.Size(), model.size());
    for (uint64_t key : keys) {
        const TTokenCount* found = table.Find(key);
        auto expected = model.find(key);
        ASSERT_EQ(found != nullptr, expected != model.end()) << key;
        if (found != nullptr) {
            EXPECT_EQ(found->Junk, expected->second.Junk) << key;
            EXPECT_EQ(found->Good, expected->second.Good) << key;
        }
    }
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(table.Find(keys[0]), nullptr);
}

}  // namespace
