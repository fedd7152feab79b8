#include "engine/RuleRecording.h"

#include <mutex>
#include <string>

#include "engine/EngineModule.h"
#include "engine/ListService.h"
#include "engine/RuleKinds.h"

namespace engine {

namespace {

constexpr const char* kAddLocalBlock =
    "insert into BlockList (Sender_Email, DomainName, Subject, BlockType)\n"
    "values (:Sender_Email, :DomainName, :Subject, :BlockType)";
constexpr const char* kAddLocalUnblock =
    "insert into UnblockList (Sender_Email, DomainName, Subject, BlockType)\n"
    "values (:Sender_Email, :DomainName, :Subject, :BlockType)";

// The duplicate test (qryAddHoc): a rule of the same kind whose compared columns equal the message's, as the
// table would store them. Values are bound, never written into the text.
bool HasEqualRule(TdatamodNonVisual& module, const char* table, const TRuleKind& kind, const TMessageFacts& facts) {
    SQLite::Statement qryAddHoc =
        module.DBTessary().Prepare(std::string("select ID from ") + table + " where " + KindCondition(kind));
    if (kind.Sender) qryAddHoc.bind(":Sender_Email", facts.Sender);
    if (kind.Domain) qryAddHoc.bind(":DomainName", facts.Domain);
    if (kind.Subject) qryAddHoc.bind(":Subject", facts.Subject);
    return qryAddHoc.executeStep();
}

// Local_Block and Local_UnBlock: every stored row carries all three texts, whatever its kind.
int16_t Local_Record(TdatamodNonVisual& module, TRuleList list, const TMessageFacts& facts, int32_t code) {
    const TRuleKind* kind = FindRuleKind(code);
    if (kind == nullptr) return 1;
    bool block = list == TRuleList::Block;
    if (HasEqualRule(module, block ? "BlockList" : "UnblockList", *kind, facts)) return 1;
    TOpenQuery insert(module.Prepared(block ? kAddLocalBlock : kAddLocalUnblock));
    insert->bind(":Sender_Email", facts.Sender);
    insert->bind(":DomainName", facts.Domain);
    insert->bind(":Subject", facts.Subject);
    insert->bind(":BlockType", code);
    insert->exec();
    return 0;
}

// Folds the rule kind: sender and domain (3) becomes sender (1), sender, domain and subject (7) becomes
// sender and subject (5), and in both cases the domain is emptied. Every other code stays.
void Normalize(int32_t& blockType, std::string& domain) {
    if (blockType != 3 && blockType != 7) return;
    blockType = blockType == 3 ? 1 : 5;
    domain.clear();
}

}  // namespace

int16_t RecordRule(TRuleList list, TMessageFacts facts, int32_t blockType, bool global) {
    Normalize(blockType, facts.Domain);
    if (blockType == 0) return 0;
    TdatamodNonVisual& module = RunningEngine();
    // A report goes to the service without the engine's lock: the other exports go on while it waits.
    if (global)
        return list == TRuleList::Block ? Global_Block(module, facts, blockType)
                                        : Global_UnBlock(module, facts, blockType);
    std::scoped_lock lock(module.EngineLock);
    return Local_Record(module, list, facts, blockType);
}

}  // namespace engine
