// The POP3 client's reading of a server's capabilities and of its AUTH answers: NoteCapability over every line
// of a CAPA answer, TokenMechanismOf over what it announced, and SaslReplyOf over every line as an answer in
// an AUTH exchange. The input's lines (ended by LF, a CR before it dropped, as the client reads them) are the
// answer.
//
// What must hold: a flag is set exactly when a line's first word names it, in any letter case; the mechanisms
// are the words after SASL, upper-cased and in order, and no more than the client keeps; the token mechanism
// is one of them, OAUTHBEARER first; an AUTH answer continues only after "+" alone or "+ ", succeeds only
// with "+OK".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/Text.h"
#include "proxy/Pop3Client.h"

namespace {

// The client keeps this many mechanisms at most (Pop3Client.cpp).
constexpr std::size_t kMaxSaslMechanisms = 64;

// The words of `line` between blanks, as a plain reference for the parser.
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    proxy::TPop3Capabilities capabilities;
    proxy::TPop3Capabilities expected;
    while (!input.empty()) {
        std::string_view line = input.substr(0, input.find('\n'));
        input.remove_prefix(std::min(input.size(), line.size() + 1));
        if (line.ends_with('\r')) line.remove_suffix(1);
        proxy::NoteCapability(capabilities, line);

        // The reference: a name is the text up to the first blank, the mechanisms the words after it.
        const std::string_view name = line.substr(0, line.find(' '));
        expected.Stls = expected.Stls || platform::EqualsNoCase(name, "STLS");
        expected.Uidl = expected.Uidl || platform::EqualsNoCase(name, "UIDL");
        expected.Pipelining = expected.Pipelining || platform::EqualsNoCase(name, "PIPELINING");
        if (platform::EqualsNoCase(name, "SASL"))
            for (const std::string& word : Words(line.substr(name.size())))
                if (expected.Sasl.size() < kMaxSaslMechanisms) expected.Sasl.push_back(platform::UpperAscii(word));

        const proxy::TSaslReply reply = proxy::SaslReplyOf(line);
        fuzz::Require((reply == proxy::TSaslReply::Continuation) == (line == "+" || line.starts_with("+ ")),
                      "an AUTH exchange continues after \"+\" alone or \"+ \" only");
        fuzz::Require((reply == proxy::TSaslReply::Success) == line.starts_with("+OK"),
                      "an AUTH exchange succeeds with \"+OK\" only");
    }
    fuzz::Require(capabilities.Stls == expected.Stls && capabilities.Uidl == expected.Uidl &&
                      capabilities.Pipelining == expected.Pipelining,
                  "a flag is set exactly when a line names it");
    fuzz::Require(capabilities.Sasl == expected.Sasl, "the mechanisms are the SASL lines' words, upper-cased");
    const std::string mechanism = proxy::TokenMechanismOf(capabilities);
    auto offered = [&](const char* name) {
        for (const std::string& m : capabilities.Sasl)
            if (m == name) return true;
        return false;
    };
    fuzz::Require(mechanism == (offered("OAUTHBEARER") ? "OAUTHBEARER"
                                : offered("XOAUTH2")   ? "XOAUTH2"
                                                       : ""),
                  "the token goes by OAUTHBEARER where offered, else by XOAUTH2");
    return 0;
}
