/*
 * Binds the engine library's exports by name and wraps each one in a call that takes std::string
 * facts, turning them into short strings that live until the export returns. It also reads and
 * writes the rule tables directly through a database connection of the test's own. The constructor
 * runs after the user and program folder members exist, so the first-start settings and tables are
 * made for that private user. LoadEngine must succeed before any wrapper runs, because the bound
 * procs start out null. The table helpers find the database through the DataDirectory setting as
 * it reads at the moment of each call.
 */
#include "EngineFixture.h"

#include <ostream>

#include "platform/Network.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "shared/FirstStart.h"

namespace enginetest {

using platform::TShortString;

bool TEngineProcs::BindAll(const platform::TLibrary& library) {
    bool all = true;
// The Bind call comes before `&& all`, so short-circuiting never skips it. Every export is tried
// even after one fails, and the result is true only if each one bound.
#define VARNOK_BIND(name, result, args) all = library.Bind(#name, name) && all;
    VARNOK_ENGINE_EXPORTS(VARNOK_BIND)
    VARNOK_ENGINE_EXTRA_EXPORTS(VARNOK_BIND)
#undef VARNOK_BIND
    return all;
}

void PrintTo(const TRuleRow& row, std::ostream* os) {
    auto text = [](const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "NULL"; };
    *os << "{" << text(row.Sender) << ", " << text(row.Domain) << ", " << text(row.Subject) << ", "
        << (row.BlockType ? std::to_string(*row.BlockType) : "NULL") << "}";
}

void PrintTo(const TListEntry& entry, std::ostream* os) { *os << "{" << entry.ID << ", '" << entry.Text << "'}"; }

TEngineTest::TEngineTest() : FOffline(platform::kConnectionStateVariable, "offline") {
    shared::SetUpSettingsAndTables(FProgram.Path() + "/");
}

std::unique_ptr<platform::TLibrary> TEngineTest::LoadLibrary() const {
    return platform::TLibrary::Load(testsupport::BuildBinDir() + kEngineFileName);
}

bool TEngineTest::LoadEngine(const std::string& baseUrl) {
    // The old library is released before the address is written and the library loaded again. An
    // engine stays shared until its last load is released and answers from the settings of load
    // time, so this order makes the new load read the new base URL.
    FLibrary.reset();
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ListServiceBaseUrl", baseUrl);
    FLibrary = LoadLibrary();
    EXPECT_NE(FLibrary, nullptr);
    if (FLibrary == nullptr) return false;
    bool bound = Engine.BindAll(*FLibrary);
    EXPECT_TRUE(bound);
    return bound;
}

int16_t TEngineTest::CheckBlock(const TFacts& f) {
    // CheckBlock takes domain before subject, while Block and UnBlock take subject, recipient and
    // then domain. Each wrapper keeps the order of its own export.
    TShortString sender(f.Sender), from(f.From), domain(f.Domain), subject(f.Subject), recipient(f.Recipient);
    return Engine.CheckBlock(sender.Data(), from.Data(), domain.Data(), subject.Data(), recipient.Data());
}

TEngineTest::TVerdict TEngineTest::CheckMessage(const TFacts& f, const std::string& message) {
    TShortString sender(f.Sender), from(f.From), domain(f.Domain), subject(f.Subject), recipient(f.Recipient);
    // Score and Reason start at zero, so any of them the export leaves unwritten reads as 0.
    TVerdict verdict{0, 0, 0};
    verdict.Result =
        Engine.CheckMessage(sender.Data(), from.Data(), domain.Data(), subject.Data(), recipient.Data(), message.data(),
                            static_cast<int32_t>(message.size()), &verdict.Score, &verdict.Reason);
    return verdict;
}

bool TEngineTest::LearnMessage(const std::string& message, bool junk) {
    return BoolArg(Engine.LearnMessage(message.data(), static_cast<int32_t>(message.size()), junk ? 1 : 0));
}

int16_t TEngineTest::Block(const TFacts& f, int32_t blockType, bool global) {
    TShortString sender(f.Sender), from(f.From), domain(f.Domain), subject(f.Subject), recipient(f.Recipient);
    return Engine.Block(sender.Data(), from.Data(), subject.Data(), recipient.Data(), domain.Data(), blockType,
                        global ? 1 : 0);
}

int16_t TEngineTest::UnBlock(const TFacts& f, int32_t blockType, bool global) {
    TShortString sender(f.Sender), from(f.From), domain(f.Domain), subject(f.Subject), recipient(f.Recipient);
    return Engine.UnBlock(sender.Data(), from.Data(), subject.Data(), recipient.Data(), domain.Data(), blockType,
                          global ? 1 : 0);
}

std::optional<std::vector<TListEntry>> TEngineTest::List(bool block) {
    // Both getters receive 1. Each entry's text is copied into a std::string before EraseBlockList
    // gives the list back, so the returned entries stay valid after the engine frees it.
    TBlockInfoList* list = block ? Engine.GetBlockList(1) : Engine.GetUnBlockList(1);
    if (list == nullptr) return std::nullopt;
    std::vector<TListEntry> entries;
    for (int32_t i = 0; i < list->Count; ++i)
        entries.push_back({list->Items[i]->ID, platform::FromShortString(list->Items[i]->Text)});
    Engine.EraseBlockList(list);
    return entries;
}

std::string TEngineTest::DataDirectory() const {
    return platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("DataDirectory", "");
}

void TEngineTest::WriteWhiteList(const std::string& content) const {
    // The file is written into whatever directory the settings name, under the shared whitelist
    // file name, which is where the engine reads it.
    testsupport::WriteFile(DataDirectory() + shared::kWhiteListFileName, content);
}

void TEngineTest::InsertRow(const std::string& table, const TRuleRow& row) const {
    platform::TDatabase db(DataDirectory());
    // The table name is pasted into the SQL text, so it must be an existing rule table.
    SQLite::Statement insert =
        db.Prepare("insert into " + table + " (Sender_Email, DomainName, Subject, BlockType) values (:S, :D, :J, :T)");
    auto bindText = [&](const char* name, const std::optional<std::string>& value) {
        // A parameter left unbound is NULL in SQLite. A row with only Sender set therefore stores
        // NULL for domain, subject and block type.
        if (value) insert.bind(name, *value);
    };
    bindText(":S", row.Sender);
    bindText(":D", row.Domain);
    bindText(":J", row.Subject);
    if (row.BlockType) insert.bind(":T", *row.BlockType);
    insert.exec();
}

std::vector<TRuleRow> TEngineTest::Rows(const std::string& table) const {
    platform::TDatabase db(DataDirectory());
    SQLite::Statement query =
        db.Prepare("select Sender_Email, DomainName, Subject, BlockType from " + table + " order by ID");
    auto text = [&](int i) -> std::optional<std::string> {
        if (query.getColumn(i).isNull()) return std::nullopt;
        return query.getColumn(i).getString();
    };
    std::vector<TRuleRow> rows;
    while (query.executeStep()) {
        std::optional<int> blockType;
        if (!query.getColumn(3).isNull()) blockType = query.getColumn(3).getInt();
        rows.push_back({text(0), text(1), text(2), blockType});
    }
    return rows;
}

void TEngineTest::ExecuteSql(const std::string& sql) const {
    platform::TDatabase db(DataDirectory());
    db.Execute(sql);
}

}  // namespace enginetest
