#pragma once
// The user's own block and unblock rules as lists, and their removal.

#include <cstdint>

namespace engine {

enum class TRuleList { Block, Unblock };

// Deletes the rule `id` of `list` when `enabled`; true whether or not a rule had that number, false when not
// enabled. Takes EngineLock. Throws when the store fails.
bool RemoveRule(TRuleList list, bool enabled, int32_t id);

}  // namespace engine
