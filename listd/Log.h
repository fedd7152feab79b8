#pragma once
// The service's log: one line per start, stop and error, on standard error (the journal, under systemd).

#include <string_view>

namespace listd {

// Writes "<program>: <text>" as one line, whatever `text` holds. Thread-safe: lines never mix.
void LogLine(std::string_view program, std::string_view text);

}  // namespace listd
