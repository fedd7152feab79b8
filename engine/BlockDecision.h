#pragma once
// The engine's one decision: is a message junk?

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/MessageFacts.h"
#include "engine/VarnokEngineApi.h"

namespace engine {

// The four tests, always in this order: the whitelist (a sender, second sender text or domain on it gives 0),
// the user's block rules, the global list service (only when no block rule matched and the machine is on
// line), and the user's unblock rules (which turn a verdict of 1 or 2 into 0). Results: 0 not junk, 1 junk,
// 2 junk carrying a virus, -1 no usable answer from the service and no block rule matched. The whitelist
// file is read afresh at every call; a missing file is an empty whitelist. Takes EngineLock for the whole
// call. Throws when the table store or the whitelist file fails.
int16_t CheckBlock(const TMessageFacts& facts);

// The decision and its reasons, for a whole message.
struct TVerdict {
    int16_t Result = 0;  // as CheckBlock's
    int32_t Reason = vrNone;
    int32_t Score = -1;  // the classifier's score in thousandths, -1 when it did not judge
};

// The score from which a message that the classifier does not call junk is marked unsure (vrUnsure).
inline constexpr double kUnsureFrom = 0.5;

// CheckBlock's four tests with the classifier between the global list and the unblock rules: it judges
// `message` (the raw text) when no rule and no list decided and it is switched on. While it is still learning
// (TClassification::Trusted false) it scores and calls nothing junk (vrLearning); a good message it scored
// from kUnsureFrom up is marked vrUnsure. It learns nothing of its own verdict: a message that goes to the good
// mail waits as kept mail (TClassifier::Keep) for the user to leave it there. A classifier whose store fails
// does not judge; the rules decide alone. With `listAnswer`, the service is not asked: its answer is taken to
// be that, as a caller gives it that has asked CheckBlock about the same facts already (one request per
// message). Throws as CheckBlock does.
TVerdict CheckMessage(const TMessageFacts& facts, std::string_view message,
                      std::optional<int16_t> listAnswer = std::nullopt);

}  // namespace engine
