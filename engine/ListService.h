#pragma once
// The client side of the global list service: whether a message is on the global block list, and the user's
// block and unblock reports. Each routine sends at most one GET; every failure of the service or the
// network gives -1, never an exception. Thread-safe; the request runs without EngineLock, which a caller
// must not hold: the service may take its whole time-out to answer, and every other export would wait.

#include <cstdint>

#include "engine/EngineModule.h"
#include "engine/MessageFacts.h"

namespace engine {

// Asks the service about the message: 0 not listed, 1 junk, 2 junk carrying a virus, -1 no usable answer.
// With no service configured nothing is sent and the answer is -1.
int16_t Global_CheckBlock(TdatamodNonVisual& module, const TMessageFacts& facts);

// Reports a block rule of kind `blockType` (sent as it is): 0 accepted, 1 already on the global list, 2 the
// address was refused as invalid, -1 no usable answer.
int16_t Global_Block(TdatamodNonVisual& module, const TMessageFacts& facts, int32_t blockType);

// Reports an unblock rule: 0 accepted, 1 was not on the global list, 2 the address was refused as invalid,
// -1 no usable answer.
int16_t Global_UnBlock(TdatamodNonVisual& module, const TMessageFacts& facts, int32_t blockType);

}  // namespace engine
