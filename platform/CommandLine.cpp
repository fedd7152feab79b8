/*
 * Scans the arguments once, left to right. --help or --version answer at once with status 0,
 * wherever they stand. The program's own options must match by exact name, and one that takes a
 * value skips the next argument. Anything else ends with the usage line on standard error and
 * status 2.
 */
#include "platform/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform {

namespace {

constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";

std::string UsageLine(const TProgramDescription& program) {
    std::string line = "Usage: " + std::string(program.Name) + " [--help] [--version]";
    if (!program.Usage.empty()) line += " " + std::string(program.Usage);
    return line + "\n";
}

int Refuse(const TProgramDescription& program, const std::string& problem) {
    std::fprintf(stderr, "%.*s: %s\n%s", static_cast<int>(program.Name.size()), program.Name.data(), problem.c_str(),
                 UsageLine(program).c_str());
    return kUsageStatus;
}

}  // namespace

std::optional<int> HandleStandardOptions(int argc, char** argv, const TProgramDescription& program) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == kHelpOption) {
            std::printf("%s\n%.*s", UsageLine(program).c_str(), static_cast<int>(program.Help.size()),
                        program.Help.data());
            return 0;
        }
        if (argument == kVersionOption) {
            std::printf("%.*s %s\n", static_cast<int>(program.Name.size()), program.Name.data(), VARNOK_VERSION);
            return 0;
        }
        // With LeavesSingleDashToQt, an argument of two or more characters with one leading dash,
        // such as -display, is skipped unchecked. A lone "-" still goes through the own options.
        if (program.LeavesSingleDashToQt && argument.size() > 1 && argument[0] == '-' && argument[1] != '-') continue;
        auto own = std::find_if(program.Options.begin(), program.Options.end(),
                                [&](const TCommandLineOption& option) { return option.Name == argument; });
        if (own == program.Options.end()) return Refuse(program, "unknown argument '" + std::string(argument) + "'");
        // The value is only skipped, not checked: "--open x" moves i past x, while a final
        // "--open" makes ++i equal argc.
        if (own->TakesValue && ++i == argc) return Refuse(program, "'" + std::string(argument) + "' needs a value");
    }
    return std::nullopt;
}

}  // namespace platform
