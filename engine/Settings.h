#pragma once
// The engine's two settings routines: the six values of TEngineSettings in the settings key.

#include "engine/VarnokEngineApi.h"

namespace engine {

inline constexpr const char* kDefaultWhiteList = "WhiteList.txt";

// Fills `settings` from the registry. A missing key, section or value, and any registry error, leaves the
// field at its default: DataDirectory empty, WhiteList "WhiteList.txt", AutoSendError false, Outlook and
// Outlook Express active, the proxy not active. Texts are cut after 255 characters. Thread-safe.
void GetRegistryValues(TEngineSettings& settings);

// Writes all six values of `settings`, in the order Main WhiteList, Main DataDirectory, Main AutoSendError,
// Outlook Active, Outlook Express Active, Pop3 Active, creating the key and sections when missing. Stops
// silently at the first value that cannot be written; those already written stay written. Thread-safe.
void SetRegistryValues(const TEngineSettings& settings);

}  // namespace engine
