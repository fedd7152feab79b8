#pragma once
// The default beep of a failed background job. The host program decides what it is: the desktop programs
// play the desktop's beep; the headless host writes one line to standard error instead.

#include <functional>
#include <string>

namespace platform {

// What a beep does: `reason` says what failed (for a host that writes it out). Thread-safe.
using TBeepHandler = std::function<void(const std::string& reason)>;

// Replaces the beep of this library. The default, for hosts without a desktop, writes the program's name,
// ": " and the reason as one line to standard error (Say). Call before background work starts.
void SetBeepHandler(TBeepHandler handler);
// Sounds the beep.
void Beep(const std::string& reason);
// Writes `line` to standard error after the program's name ("varnokd: ..."), without a beep: news that is no
// failure, such as an account that fetches again. Thread-safe.
void Say(const std::string& line);

}  // namespace platform
