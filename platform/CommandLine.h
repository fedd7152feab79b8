#pragma once
// The conventions that every program of the system keeps on its command line: --help and --version, and a
// usage line with status 2 for an option it does not know.

#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The exit status of a program called with an option it does not know.
inline constexpr int kUsageStatus = 2;

// An option of the program's own, besides --help and --version.
struct TCommandLineOption {
    std::string_view Name;  // with its dashes: "--open"
    bool TakesValue = false;
};

// What a program says about its command line.
struct TProgramDescription {
    std::string_view Name;   // "varnokd"
    std::string_view Usage;  // what follows the name on the usage line: "[--open]"
    std::string_view Help;   // the paragraphs of --help below the usage line, each line ending in "\n"
    std::vector<TCommandLineOption> Options;
    // A Qt program leaves the arguments with one dash (-platform, -display, ...) to Qt.
    bool LeavesSingleDashToQt = false;
};

// Answers --help (the usage line and the help, on standard output) and --version ("<name> <version>"), both
// with status 0, and an unknown option or a missing value with an error and the usage line on standard
// error and kUsageStatus. Nothing when the program goes on. Call first thing in main.
std::optional<int> HandleStandardOptions(int argc, char** argv, const TProgramDescription& program);

}  // namespace platform
