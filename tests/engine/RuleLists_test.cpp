// GetBlockList, GetUnBlockList, EraseBlockList, RemoveBlock and RemoveUnBlock as the filter views use them.

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "platform/ShortString.h"

namespace enginetest {
namespace {

using RuleListsTest = TEngineTest;

TEST_F(RuleListsTest, EachKindIsShownWithItsStoredValues) {
    ASSERT_TRUE(LoadEngine());
    const TFacts message{.Sender = "joe@example.com", .Domain = "example.com", .Subject = "Hi there"};
    for (int32_t code : {1, 2, 4, 5, 6}) ASSERT_EQ(Block(message, code), 0) << code;
    ASSERT_EQ(Block({.Sender = "joe@example.com", .Domain = "example.com", .Subject = "Other"}, 7), 0);
    InsertRow("blocklist", {"JOE@EXAMPLE.COM", "EXAMPLE.COM", "HI", 3});
    InsertRow("blocklist", {std::nullopt, std::nullopt, std::nullopt, 1});
    InsertRow("blocklist", {"A", "B", "C", std::nullopt});
    std::vector<TListEntry> expected = {
        {1, "Sender (JOE@EXAMPLE.COM)"},
        {2, "Domain Name (EXAMPLE.COM)"},
        {3, "Subject (HI THERE)"},
        {4, "Sender (JOE@EXAMPLE.COM) and Subject (HI THERE)"},
        {5, "Domain Name (EXAMPLE.COM) and Subject (HI THERE)"},
        // 7 was folded to 5 with its domain emptied; the rule is shown like any sender-and-subject rule.
        {6, "Sender (JOE@EXAMPLE.COM) and Subject (OTHER)"},
        {7, ""},
        {8, "Sender ()"},
        {9, ""},
    };
    EXPECT_EQ(List(true), expected);
    EXPECT_EQ(List(false), std::vector<TListEntry>{});

    ASSERT_EQ(UnBlock({.Subject = "100% %s %d"}, 4), 0);
    EXPECT_EQ(List(false), (std::vector<TListEntry>{{1, "Subject (100% %S %D)"}}));
}

TEST_F(RuleListsTest, TextsAreCutAfterTheir250thCharacter) {
    ASSERT_TRUE(LoadEngine());
    const std::string sender = "joe@example.com", subject(240, 'q');
    ASSERT_EQ(Block({.Sender = sender, .Subject = subject}, 5), 0);
    ASSERT_EQ(Block({.Subject = std::string(236, 'r')}, 4), 0);
    const std::string full = "Sender (JOE@EXAMPLE.COM) and Subject (" + std::string(240, 'Q') + ")";
    std::optional<std::vector<TListEntry>> list = List(true);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Text, full.substr(0, 250));
    // "Subject (" and ")" around 236 characters: 246, not cut.
    EXPECT_EQ((*list)[1].Text, "Subject (" + std::string(236, 'R') + ")");

    // The entry's text is a short string of at most 250 characters in its 251 bytes.
    TBlockInfoList* raw = Engine.GetBlockList(1);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->Count, 2);
    EXPECT_EQ(raw->Items[0]->Text[0], 250);
    EXPECT_EQ(raw->Items[0]->ID, 1);
    Engine.EraseBlockList(raw);
}

TEST_F(RuleListsTest, AListIsASnapshotAndRemovalAnswersTrueForAnyNumber) {
    ASSERT_TRUE(LoadEngine());
    for (const char* sender : {"a@x", "b@x", "c@x"}) ASSERT_EQ(Block({.Sender = sender}, 1), 0);
    ASSERT_EQ(UnBlock({.Sender = "a@x"}, 1), 0);
    TBlockInfoList* before = Engine.GetBlockList(1);
    ASSERT_NE(before, nullptr);

    EXPECT_TRUE(BoolArg(Engine.RemoveBlock(1, 2)));
    EXPECT_TRUE(BoolArg(Engine.RemoveBlock(1, 2)));
    EXPECT_TRUE(BoolArg(Engine.RemoveBlock(1, 999)));
    EXPECT_TRUE(BoolArg(Engine.RemoveBlock(1, -1)));
    // Enabled false: nothing is deleted and no list is made.
    EXPECT_FALSE(BoolArg(Engine.RemoveBlock(0, 1)));
    EXPECT_FALSE(BoolArg(Engine.RemoveUnBlock(0x100, 1)));
    EXPECT_EQ(Engine.GetBlockList(0), nullptr);
    EXPECT_EQ(Engine.GetUnBlockList(0xFFFFFF00u), nullptr);

    EXPECT_EQ(List(true), (std::vector<TListEntry>{{1, "Sender (A@X)"}, {3, "Sender (C@X)"}}));
    EXPECT_EQ(List(false), (std::vector<TListEntry>{{1, "Sender (A@X)"}}));
    EXPECT_TRUE(BoolArg(Engine.RemoveUnBlock(1, 1)));
    EXPECT_EQ(List(false), std::vector<TListEntry>{});
    // The list taken before the removals still holds what it held.
    ASSERT_EQ(before->Count, 3);
    EXPECT_EQ(before->Items[1]->ID, 2);
    EXPECT_EQ(platform::FromShortString(before->Items[1]->Text), "Sender (B@X)");
    Engine.EraseBlockList(before);
    Engine.EraseBlockList(nullptr);
    // A removed rule no longer matches.
    EXPECT_EQ(CheckBlock({.Sender = "b@x"}), 0);
    EXPECT_EQ(CheckBlock({.Sender = "c@x"}), 1);
}

}  // namespace
}  // namespace enginetest
