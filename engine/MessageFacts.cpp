/*
 * Copies a message's five short strings into upper-cased facts, and fills formats by plain
 * substitution.
 */
#include "engine/MessageFacts.h"

#include "platform/ShortString.h"
#include "platform/Text.h"

namespace engine {

TMessageFacts CopyFacts(const uint8_t* sender, const uint8_t* from, const uint8_t* domain, const uint8_t* subject,
                        const uint8_t* recipient) {
    using platform::FromShortString;
    using platform::UpperAscii;
    // Braced values follow the field order Sender, From, Domain, Subject, Recipient, which is the
    // argument order too.
    return {UpperAscii(FromShortString(sender)), UpperAscii(FromShortString(from)), UpperAscii(FromShortString(domain)),
            UpperAscii(FromShortString(subject)), UpperAscii(FromShortString(recipient))};
}

std::string FillFormat(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string text;
    const std::string_view* next = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Once the values run out, or at a final '%', the '%' is copied as it is: "%s%s" with
        // {"A"} gives "A%s".
        if (format[i] == '%' && i + 1 < format.size() && next != values.end()) {
            text += *next++;
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

}  // namespace engine
