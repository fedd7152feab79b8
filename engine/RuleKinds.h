#pragma once
// The kinds of rule that the rule tables (blocklist and unblocklist) store, the texts each kind compares, and
// how a message's text is compared with a stored one.
//
// The tables keep at most 80 characters of Sender_Email and of DomainName and 250 of Subject: a trigger cuts
// longer text with substr() after every insert. A text that is looked up as a duplicate or checked against the
// rules is therefore compared in the form that the table would store it, cut by the same substr() in the
// statement itself (SQLite counts the characters of UTF-8 text, not bytes, and stops at a NUL byte; a copy of
// that rule in C++ could disagree with it). So a rule recorded from a long sender matches that sender's
// messages, and a second Block of it finds the rule that the first one stored.

#include <cstdint>
#include <string>

namespace engine {

// A kind of rule: its BlockType code and the texts that make two rules of the kind equal (and that the block
// decision compares).
struct TRuleKind {
    int32_t Code;
    bool Sender, Domain, Subject;
};

inline constexpr TRuleKind kRuleKinds[] = {
    {1, true, false, false}, {2, false, true, false}, {4, false, false, true},
    {5, true, false, true},  {6, false, true, true},
};

// The kind of `code`, or null for a code that is never stored.
const TRuleKind* FindRuleKind(int32_t code);

// The condition that a row is a rule of `kind` whose compared columns equal the statement's parameters
// (:Sender_Email, :DomainName, :Subject, those that the kind compares) as the table would store them:
// "(BlockType=1 and Sender_Email=substr(:Sender_Email, 1, 80))".
std::string KindCondition(const TRuleKind& kind);

}  // namespace engine
