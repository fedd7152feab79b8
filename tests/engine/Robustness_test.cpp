// Input that no mail program should send, and a table store or whitelist that fails under the engine: no
// export crashes, leaks or lets the failure out, and the engine works again once the cause is gone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "EngineFixture.h"
#include "ListServiceServer.h"
#include "platform/ShortString.h"
#include "platform/TableStore.h"
#include "platform/Text.h"
#include "shared/FirstStart.h"

namespace enginetest {
namespace {

using RobustnessTest = TEngineTest;
using platform::TShortString;

// 255 bytes: every byte value from 0 to 254, NUL, CR, LF and the bytes above 0x7F among them.
std::string EveryByte() {
    std::string text;
    for (int byte = 0; byte < 255; ++byte) text += static_cast<char>(byte);
    return text;
}

TEST_F(RobustnessTest, AwkwardBytesInEveryTextArgumentOfEveryExport) {
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    TListServiceServer service;
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    const std::string awkward = EveryByte();
    const std::string fields[] = {"Sender", "from", "Domain", "subject", "recipient"};
    const std::string plain = "plain";
    // The five texts in CheckBlock's order, the awkward one at `position`.
    auto texts = [&](std::size_t position) {
        std::vector<TShortString> s(5);
        for (std::size_t i = 0; i < 5; ++i) s[i] = TShortString(i == position ? awkward : plain);
        return s;
    };
    // All checks first: the rules recorded below would decide them without the service.
    for (std::size_t position = 0; position < 5; ++position) {
        SCOPED_TRACE(fields[position]);
        std::vector<TShortString> s = texts(position);
        EXPECT_EQ(Engine.CheckBlock(s[0].Data(), s[1].Data(), s[2].Data(), s[3].Data(), s[4].Data()), 0);
        EXPECT_EQ(service.Requests().back().Field(fields[position]), platform::UpperAscii(awkward));
    }
    for (std::size_t position = 0; position < 5; ++position) {
        SCOPED_TRACE(fields[position]);
        std::vector<TShortString> s = texts(position);
        for (bool global : {false, true}) {
            for (auto record : {Engine.Block, Engine.UnBlock}) {
                int16_t result =
                    record(s[0].Data(), s[1].Data(), s[3].Data(), s[4].Data(), s[2].Data(), 5, global ? 1 : 0);
                // Locally 0 or a refused duplicate; the service answers OK.
                EXPECT_TRUE(global ? result == 0 : (result == 0 || result == 1)) << result;
                if (global) {
                    EXPECT_EQ(service.Requests().back().Field(fields[position]), platform::UpperAscii(awkward));
                }
            }
        }
    }
    std::optional<std::vector<TListEntry>> blocks = List(true), unblocks = List(false);
    ASSERT_TRUE(blocks && unblocks);
    EXPECT_EQ(blocks->size(), Rows("blocklist").size());
    EXPECT_EQ(unblocks->size(), Rows("unblocklist").size());

    // A settings record full of such bytes is written and read without harm.
    TEngineSettings settings{};
    platform::ToShortString(awkward, settings.DataDirectory);
    platform::ToShortString(awkward, settings.WhiteList);
    std::memset(&settings.AutoSendError, 0xFF, 4);
    Engine.SaveRegistryValues(&settings);
    EXPECT_NE(Engine.LoadRegistryValues(), nullptr);
}

TEST_F(RobustnessTest, AwkwardRulesMatchByteForByte) {
    ASSERT_TRUE(LoadEngine());
    // CR, LF, quotes and bytes above 0x7F, within the widths of the columns.
    const std::string sender = "a\r\nb\"c'd\x80\xFF@x\xE9", subject = "line one\r\nline two \xA0\xFE %s";
    ASSERT_EQ(Block({.Sender = sender, .Subject = subject}, 5), 0);
    EXPECT_EQ(Block({.Sender = sender, .Subject = subject}, 5), 1);
    EXPECT_EQ(CheckBlock({.Sender = sender, .Subject = subject}), 1);
    EXPECT_EQ(CheckBlock({.Sender = sender, .Subject = subject + "\r\n"}), 0);
    EXPECT_EQ(List(true), (std::vector<TListEntry>{{1, "Sender (" + platform::UpperAscii(sender) + ") and Subject (" +
                                                           platform::UpperAscii(subject) + ")"}}));
}

TEST_F(RobustnessTest, AFailingStoreGivesMinusOneOrNullUntilTheTablesAreBack) {
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    TListServiceServer service;
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    const TFacts message{.Sender = "joe@example.com", .Domain = "example.com", .Subject = "Hi"};
    ASSERT_EQ(Block(message, 1), 0);
    ExecuteSql("drop table blocklist; drop table unblocklist");
    EXPECT_EQ(CheckBlock(message), -1);
    EXPECT_EQ(Block(message, 1), -1);
    EXPECT_EQ(UnBlock(message, 1), -1);
    EXPECT_EQ(List(true), std::nullopt);
    EXPECT_EQ(List(false), std::nullopt);
    EXPECT_FALSE(BoolArg(Engine.RemoveBlock(1, 1)));
    EXPECT_FALSE(BoolArg(Engine.RemoveUnBlock(1, 1)));
    // Reports to the service need no table.
    EXPECT_EQ(Block(message, 1, true), 0);

    shared::CreateFilterTables(DataDirectory());
    EXPECT_EQ(CheckBlock(message), 0);
    EXPECT_EQ(Block(message, 1), 0);
    EXPECT_EQ(CheckBlock(message), 1);
    EXPECT_EQ(List(true), (std::vector<TListEntry>{{1, "Sender (JOE@EXAMPLE.COM)"}}));
}

TEST_F(RobustnessTest, ATableLockedBeyondTheRetriesFailsTheCallOnly) {
    ASSERT_TRUE(LoadEngine());
    const TFacts message{.Sender = "joe@example.com"};
    {
        platform::TDatabase other(DataDirectory());
        platform::TTransaction writer(other);
        other.Execute("insert into blocklist (Sender_Email, BlockType) values ('X', 1)");
        // Another process holds the write lock for longer than 15 retries of 100 ms.
        EXPECT_EQ(Block(message, 1), -1);
        // Readers are not held up by a writer.
        EXPECT_EQ(CheckBlock(message), 0);
    }
    EXPECT_EQ(Block(message, 1), 0);
    EXPECT_EQ(CheckBlock(message), 1);
}

TEST_F(RobustnessTest, AListThatFailsHalfWayIsFreedAndGivesNull) {
    // A rule table whose third row cannot be read.
    ExecuteSql(
        "drop table blocklist;"
        "create table rules (ID integer primary key, Sender_Email, DomainName, Subject, BlockType);"
        "insert into rules values (1, 'A', '', '', 1), (2, 'B', '', '', 1), (3, 'C', '', '', 1);"
        "create view blocklist as select ID, Sender_Email, DomainName, Subject,"
        " case when ID = 3 then abs(-9223372036854775807 - 1) else BlockType end as BlockType from rules");
    ASSERT_TRUE(LoadEngine());
    EXPECT_EQ(List(true), std::nullopt);
    ExecuteSql("delete from rules where ID = 3");
    EXPECT_EQ(List(true), (std::vector<TListEntry>{{1, "Sender (A)"}, {2, "Sender (B)"}}));
}

TEST_F(RobustnessTest, AWhitelistThatCannotBeReadGivesMinusOne) {
    ASSERT_TRUE(LoadEngine());
    ASSERT_EQ(Block({.Sender = "joe@example.com"}, 1), 0);
    const std::string path = DataDirectory() + "WhiteList.txt";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(CheckBlock({.Sender = "joe@example.com"}), -1);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    EXPECT_EQ(CheckBlock({.Sender = "joe@example.com"}), 1);
}

}  // namespace
}  // namespace enginetest
