#pragma once
// Recording the user's block and unblock rules: in the user's own list, or as a report to the global list
// service, never both.

#include <cstdint>

#include "engine/MessageFacts.h"
#include "engine/RuleLists.h"

namespace engine {

// Block (list Block) or UnBlock (list Unblock): folds the kind (sender and domain, 3, becomes sender, 1;
// sender, domain and subject, 7, becomes sender and subject, 5; both empty the domain), then with `global` reports the
// rule to the list service (its answer: 0, 1, 2 or -1), else records it in the list's table: 0 recorded, 1 an equal
// rule was there already (its texts compared as the table keeps them: see RuleKinds.h) or the kind is none of 1, 2,
// 4, 5, 6 (nothing recorded). Kind 0 does nothing and gives 0.
// Takes EngineLock to record, never across a report. Throws when the table store fails.
int16_t RecordRule(TRuleList list, TMessageFacts facts, int32_t blockType, bool global);

}  // namespace engine
