#pragma once
// The query of a request's target ("a=1&b=%20x"): fields and their percent-decoded values.

#include <string>
#include <string_view>
#include <vector>

namespace listd {

struct TQueryField {
    std::string_view Key;
    std::string Value;  // percent-decoded; "+" stands for itself, as the engine encodes every space as "%20"
};

// Puts the fields of `query` into `fields`, in order; the values that `fields` held before lend their
// buffers, so a caller that keeps `fields` from one query to the next allocates nothing once they have grown.
// False when a "%" is not followed by two hexadecimal digits.
bool ParseQuery(std::string_view query, std::vector<TQueryField>& fields);

}  // namespace listd
