#pragma once
// The query of a request's target ("a=1&b=%20x"): fields and their percent-decoded values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace listd {

struct TQueryField {
    std::string_view Key;
    std::string Value;  // percent-decoded; "+" stands for itself, as the engine encodes every space as "%20"
};

// The fields in order. Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::vector<TQueryField>> ParseQuery(std::string_view query);

}  // namespace listd
