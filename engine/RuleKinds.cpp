#include "engine/RuleKinds.h"

namespace engine {

namespace {

// The widths of the rule tables' text columns, in characters: what the tables' triggers cut to.
constexpr int kSenderEmailWidth = 80;
constexpr int kDomainNameWidth = 80;
constexpr int kSubjectWidth = 250;

// "Sender_Email=substr(:Sender_Email, 1, 80)": the column equals its parameter cut as the column keeps it.
std::string EqualsStored(const std::string& column, int width) {
    return " and " + column + "=substr(:" + column + ", 1, " + std::to_string(width) + ")";
}

}  // namespace

const TRuleKind* FindRuleKind(int32_t code) {
    for (const TRuleKind& kind : kRuleKinds)
        if (kind.Code == code) return &kind;
    return nullptr;
}

std::string KindCondition(const TRuleKind& kind) {
    std::string condition = "(BlockType=" + std::to_string(kind.Code);
    if (kind.Sender) condition += EqualsStored("Sender_Email", kSenderEmailWidth);
    if (kind.Domain) condition += EqualsStored("DomainName", kDomainNameWidth);
    if (kind.Subject) condition += EqualsStored("Subject", kSubjectWidth);
    return condition + ")";
}

}  // namespace engine
