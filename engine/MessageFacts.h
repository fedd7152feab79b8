#pragma once
// The facts of one message as the engine's decision, rule recording and list service use them.

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// The five facts, copied from the caller's short strings and upper-cased (a to z become A to Z, every other
// byte stays): every test and every request of the engine compares or sends them in capitals.
struct TMessageFacts {
    std::string Sender;     // the sender's e-mail address
    std::string From;       // a second sender text, sent to the list service only
    std::string Domain;     // the sender's domain
    std::string Subject;    // the subject
    std::string Recipient;  // the recipient, sent to the list service only
};

// Copies and upper-cases the five short strings (a null pointer reads as empty). Note the argument order:
// that of CheckBlock, with the domain third.
TMessageFacts CopyFacts(const uint8_t* sender, const uint8_t* from, const uint8_t* domain, const uint8_t* subject,
                        const uint8_t* recipient);

// Fills `format` by plain substitution: each "%" and the letter after it ("%s", "%d") is replaced by the next
// of `values`, in order; a value is never read as a format itself.
std::string FillFormat(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace engine
