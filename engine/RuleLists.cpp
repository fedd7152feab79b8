/*
 * Reads a rule table under EngineLock into owned entries, then hands them to the caller as a raw
 * TBlockInfoList that only EraseRuleList frees. RemoveRule deletes one row by its ID.
 */
#include "engine/RuleLists.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/EngineModule.h"
#include "engine/MessageFacts.h"
#include "platform/ShortString.h"

namespace engine {

namespace {

constexpr const char* kGetLocalBlockInfo = "Select ID, Sender_Email, DomainName, Subject, BlockType\nfrom BlockList";
constexpr const char* kGetLocalUnblockInfo =
    "Select ID, Sender_Email, DomainName, Subject, BlockType\nfrom UnBlockList";
constexpr const char* kRemoveLocalBlock = "Delete\nfrom BlockList\nwhere ID=:ID";
constexpr const char* kRemoveLocalUnblock = "Delete\nfrom UnBlockList\nwhere ID=:ID";

// A stored text; a NULL column reads as empty.
std::string Text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// The display text of a rule by its kind; empty for a kind without a format.
std::string DisplayText(int32_t blockType, const std::string& sender, const std::string& domain,
                        const std::string& subject) {
    // Kind 5 with sender "A@B" and subject "HI" shows "Sender (A@B) and Subject (HI)"; a code
    // other than 1, 2, 4, 5 or 6 gives empty text.
    switch (blockType) {
        case 1:
            return FillFormat("Sender (%s)", {sender});
        case 2:
            return FillFormat("Domain Name (%s)", {domain});
        case 4:
            return FillFormat("Subject (%s)", {subject});
        case 5:
            return FillFormat("Sender (%s) and Subject (%s)", {sender, subject});
        case 6:
            return FillFormat("Domain Name (%s) and Subject (%s)", {domain, subject});
        default:
            return {};
    }
}

}  // namespace

TBlockInfoList* GetRuleList(TRuleList list, bool enabled) {
    if (!enabled) return nullptr;
    // Entries stay owned by unique_ptr until the end, so a throw from the store mid-read frees
    // those already made.
    std::vector<std::unique_ptr<TBlockInfoEntry>> entries;
    {
        TdatamodNonVisual& module = RunningEngine();
        // The lock covers only the query; building the returned list needs no database and runs
        // after the lock is released.
        std::scoped_lock lock(module.EngineLock);
        TOpenQuery query(module.Prepared(list == TRuleList::Block ? kGetLocalBlockInfo : kGetLocalUnblockInfo));
        while (query->executeStep()) {
            auto entry = std::make_unique<TBlockInfoEntry>();
            entry->ID = query->getColumn(0).getInt();
            std::string text = DisplayText(query->getColumn(4).getInt(), Text(query->getColumn(1)),
                                           Text(query->getColumn(2)), Text(query->getColumn(3)));
            // The display text is cut to kBlockInfoTextMax as it is copied into the entry's short
            // string.
            platform::ToShortString(text, entry->Text, kBlockInfoTextMax);
            entries.push_back(std::move(entry));
        }
    }
    auto result = std::make_unique<TBlockInfoList>();
    result->Count = static_cast<int32_t>(entries.size());
    // An empty table gives a zero-length array, still allocated and later freed by delete[]; if
    // this new throws, both unique_ptr holders free what exists.
    result->Items = new TBlockInfoEntry*[entries.size()];
    // Nothing can throw after this, so handing each entry over to a raw pointer leaves no leak.
    for (std::size_t i = 0; i < entries.size(); ++i) result->Items[i] = entries[i].release();
    return result.release();
}

void EraseRuleList(TBlockInfoList* list) noexcept {
    if (list == nullptr) return;
    for (int32_t i = list->Count - 1; i >= 0; --i) delete list->Items[i];
    delete[] list->Items;
    delete list;
}

bool RemoveRule(TRuleList list, bool enabled, int32_t id) {
    if (!enabled) return false;
    TdatamodNonVisual& module = RunningEngine();
    std::scoped_lock lock(module.EngineLock);
    TOpenQuery remove(module.Prepared(list == TRuleList::Block ? kRemoveLocalBlock : kRemoveLocalUnblock));
    remove->bind(":ID", id);
    // An ID with no row deletes nothing and is still reported as true.
    remove->exec();
    return true;
}

}  // namespace engine
