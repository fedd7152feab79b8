// The classifier's tokenizer over whole messages: MIME nesting, base64 and quoted-printable, character sets,
// encoded words, HTML. Tokenize must never fail and must give distinct tokens.

#include "engine/Tokenizer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> tokens = engine::Tokenize(std::string_view(reinterpret_cast<const char*>(data), size));
    std::sort(tokens.begin(), tokens.end());
    fuzz::Require(std::adjacent_find(tokens.begin(), tokens.end()) == tokens.end(), "the tokens are distinct");
    fuzz::Require(std::none_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); }),
                  "no token is empty");
    return 0;
}
