// The header reading of a fetch: ParseMessageHeader over the header of a fetched message (sender, subject with
// encoded words, date), HeaderBlock, DomainOf and the junk mark MarkSubject. The first input byte chooses the
// junk prefix's length; the rest is the message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "proxy/MessageHeader.h"

namespace {

// The number of CR LF lines in `text`, and the text after its last CR LF.
std::size_t CountLines(std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++lines;
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string prefix = std::string(data[0] % 16, 'J') + ":";
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);

    const proxy::TMessageHeader header = proxy::ParseMessageHeader(message);
    const std::string domain = proxy::DomainOf(header.Sender);
    fuzz::Require(header.Sender.ends_with(domain), "the domain is the end of the sender");

    const std::string_view block = proxy::HeaderBlock(message);
    fuzz::Require(message.starts_with(block), "the header block is a prefix of the message");

    // The fetch marks the text as it read it, every line ended with CR LF.
    std::string fetched;
    for (char c : message) {
        if (c == '\n' && !fetched.ends_with('\r')) fetched += '\r';
        fetched += c;
    }
    std::string marked = fetched;
    proxy::MarkSubject(marked, prefix);
    // At most one line changes: either one line gained the prefix, or a line was added before the blank line.
    std::size_t first = 0;
    while (first < fetched.size() && first < marked.size() && fetched[first] == marked[first]) ++first;
    std::size_t lastOld = fetched.size(), lastNew = marked.size();
    while (lastOld > first && lastNew > first && fetched[lastOld - 1] == marked[lastNew - 1]) --lastOld, --lastNew;
    const std::string_view removed = std::string_view(fetched).substr(first, lastOld - first);
    const std::string_view added = std::string_view(marked).substr(first, lastNew - first);
    fuzz::Require(removed.find('\n') == std::string_view::npos, "the mark removes no line end");
    fuzz::Require(CountLines(added) <= 1 && CountLines(marked) - CountLines(fetched) <= 1,
                  "the mark adds at most one line");
    fuzz::Require(marked == fetched || marked.find(prefix) != std::string::npos, "a changed message holds the prefix");
    return 0;
}
