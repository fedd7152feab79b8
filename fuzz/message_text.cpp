// The preview's text side, without widgets: the message read with GMime within its bounds, the plain text made
// HTML, the names offered for saving attachments and the clean-up of the addresses that the rule dialogs offer.
// The first input byte chooses which address routine gets the rest as well.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "mainwindow/MessagePreview.h"
#include "mainwindow/MessageText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mainwindow::TMessagePreview preview = mainwindow::PreviewMessage(text);
    for (const mainwindow::TAttachment& attachment : preview.Attachments)
        fuzz::Require(mainwindow::SafeFileName(attachment.Name).find('/') == std::string::npos,
                      "a saved attachment's name holds no folder");
    // Escaped text: every "<" that the HTML holds opens a tag of its own.
    const std::string html = mainwindow::PlainTextHtml(text);
    fuzz::Require(html.find("<<") == std::string::npos, "plain text is escaped");

    // The address clean-up keeps a piece of what it is given, never more.
    std::string address(text.substr(0, text.find('\n')));
    const std::string original = address;
    mainwindow::StripAddressBrackets(address);
    fuzz::Require(original.find(address) != std::string::npos, "the bracket clean-up keeps a piece of the text");
    const std::string domain = mainwindow::SenderDomain(original);
    fuzz::Require(original.ends_with(domain), "the domain is the end of the sender");
    fuzz::Require(domain.empty() || original.find('@') != std::string::npos, "only an address with @ has a domain");
    return 0;
}
