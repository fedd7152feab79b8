#pragma once
// The engine library as its callers see it, for the engine's tests: loaded by file name from the build
// folder, every export bound by name, over real tables made by the tray's first start, for a private user.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"
#include "platform/TableStore.h"
#include "testsupport/TestSupport.h"

namespace enginetest {

// All twelve exports and those beyond them, bound by name.
struct TEngineProcs {
#define VARNOK_FIELD(name, result, args) T##name##Proc name = nullptr;
    VARNOK_ENGINE_EXPORTS(VARNOK_FIELD)
    VARNOK_ENGINE_EXTRA_EXPORTS(VARNOK_FIELD)
#undef VARNOK_FIELD
    bool BindAll(const platform::TLibrary& library);
};

// The five facts of a message, in the caller's letter case.
struct TFacts {
    std::string Sender = {}, From = {}, Domain = {}, Subject = {}, Recipient = {};
};

// A stored rule row; a NULL column reads as nothing.
struct TRuleRow {
    std::optional<std::string> Sender, Domain, Subject;
    std::optional<int> BlockType;
    bool operator==(const TRuleRow&) const = default;
};
void PrintTo(const TRuleRow& row, std::ostream* os);

// One entry of a rule list as the callers read it.
struct TListEntry {
    int32_t ID;
    std::string Text;
    bool operator==(const TListEntry&) const = default;
};
void PrintTo(const TListEntry& entry, std::ostream* os);

// A private user with first-start settings and tables; the machine is off line unless a test says otherwise.
class TEngineTest : public ::testing::Test {
protected:
    TEngineTest();

    // Loads the engine with `baseUrl` as the list service address (none when empty) and binds its exports.
    // Returns false (and the test fails) when it cannot.
    bool LoadEngine(const std::string& baseUrl = "");
    void UnloadEngine() { FLibrary.reset(); }
    std::unique_ptr<platform::TLibrary> LoadLibrary() const;

    int16_t CheckBlock(const TFacts& facts);
    // CheckMessage of a whole message: the result, and the score and reason it gives.
    struct TVerdict {
        int16_t Result;
        int32_t Score, Reason;
    };
    TVerdict CheckMessage(const TFacts& facts, const std::string& message);
    bool LearnMessage(const std::string& message, bool junk);
    int16_t Block(const TFacts& facts, int32_t blockType, bool global = false);
    int16_t UnBlock(const TFacts& facts, int32_t blockType, bool global = false);
    // The entries of GetBlockList (or GetUnBlockList), the list given back at once; nothing for a null list.
    std::optional<std::vector<TListEntry>> List(bool block);

    std::string DataDirectory() const;
    void WriteWhiteList(const std::string& content) const;
    // Rows written straight into a rule table, for rows that Block never writes.
    void InsertRow(const std::string& table, const TRuleRow& row) const;
    std::vector<TRuleRow> Rows(const std::string& table) const;
    // Runs `sql` on the data directory's database through a connection of the test's own.
    void ExecuteSql(const std::string& sql) const;

    testsupport::TTestUser FUser;
    testsupport::TTempDir FProgram;
    testsupport::TScopedEnv FOffline;
    TEngineProcs Engine;
    std::unique_ptr<platform::TLibrary> FLibrary;
};

}  // namespace enginetest
