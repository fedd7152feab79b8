#pragma once
// The user's own block and unblock rules as lists ready to show, and their removal.

#include <cstdint>

#include "engine/VarnokEngineApi.h"

namespace engine {

enum class TRuleList { Block, Unblock };

// A snapshot of the rules of `list`, one entry per row in the table's own order: the rule's ID and its
// display text ("Sender (%s)" and so on by kind, cut after 250 characters; empty for a kind without a
// format). Null when not `enabled`; an empty table gives an empty list. The list is the engine's: it goes
// back through EraseRuleList. Takes EngineLock. Throws when the store fails; nothing is then left allocated.
TBlockInfoList* GetRuleList(TRuleList list, bool enabled);

// Frees a list made by GetRuleList, its entries from the last to the first, then the list; null is ignored.
// Needs no lock.
void EraseRuleList(TBlockInfoList* list) noexcept;

// Deletes the rule `id` of `list` when `enabled`; true whether or not a rule had that number, false when not
// enabled. Takes EngineLock. Throws when the store fails.
bool RemoveRule(TRuleList list, bool enabled, int32_t id);

}  // namespace engine
