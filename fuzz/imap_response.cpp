// The IMAP client's reading of a server's responses: the framer over the input as it would arrive in pieces,
// the parser over each response it delimits, and the folder names, UID sets and quoting the client meets.
//
// What must hold: the framer finds the same responses whether the input comes whole or in pieces (the first
// input octet picks the piece size), and refuses only with its own errors; a response either parses or is
// refused as broken syntax; a folder name that decodes encodes back to itself; a UID set that reads writes
// back to the same UIDs; a quoted string reads back as the text quoted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "imap/ImapResponse.h"
#include "imap/MailboxName.h"

namespace {

// A literal limit small enough that inputs reach it.
constexpr std::size_t kMaxLiteral = 4096;

// The lengths of the responses the framer finds in `input` fed `piece` octets at a time, and whether it
// refused the rest.
std::vector<std::size_t> Frame(std::string_view input, std::size_t piece, bool& refused) {
    imap::TImapResponseFramer framer(kMaxLiteral);
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    refused = false;
    try {
        for (std::size_t end = std::min(input.size(), piece);; end = std::min(input.size(), end + piece)) {
            while (std::size_t length = framer.Complete(input.substr(start, end - start))) {
                lengths.push_back(length);
                start += length;
                framer.Reset();
            }
            if (end == input.size()) return lengths;
        }
    } catch (const imap::TImapTooLarge&) {
        refused = true;
    } catch (const imap::TImapSyntaxError&) {
        refused = true;
    }
    return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool refusedWhole = false, refusedInPieces = false;
    const std::vector<std::size_t> whole = Frame(input, input.size() + 1, refusedWhole);
    const std::vector<std::size_t> inPieces = Frame(input, piece, refusedInPieces);
    // Fed in pieces, the framer may refuse a line that has not ended before the whole one showed its end; the
    // responses before that are the same.
    fuzz::Require(std::equal(inPieces.begin(), inPieces.end(), whole.begin(), whole.begin() + std::min(whole.size(), inPieces.size())),
                  "the framer finds the same responses, whole or in pieces");
    fuzz::Require(refusedInPieces || inPieces.size() == whole.size(),
                  "the framer finds every response in pieces that it finds whole");

    std::size_t start = 0;
    for (std::size_t length : whole) {
        const std::string_view wire = input.substr(start, length);
        start += length;
        try {
            imap::TImapResponse response = imap::ParseResponse(wire);
            for (const imap::TImapValue& value : response.Values) {
                if (value.Kind != imap::TImapValue::TKind::String && value.Kind != imap::TImapValue::TKind::Atom)
                    continue;
                if (auto quoted = imap::Quoted(value.Text)) {
                    imap::TImapResponse back = imap::ParseResponse("* X " + *quoted + "\r\n");
                    fuzz::Require(back.Values.size() == 1 && back.Values[0].Text == value.Text,
                                  "a quoted string reads back as the text quoted");
                }
                if (auto name = imap::DecodeMailboxName(value.Text))
                    fuzz::Require(imap::EncodeMailboxName(*name) == value.Text,
                                  "a folder name that decodes encodes back to itself");
            }
            if (response.CodeName == "COPYUID" || response.CodeName == "UIDNEXT") {
                const std::string_view text = response.CodeText;
                for (std::size_t at = 0; at <= text.size();) {
                    std::size_t blank = std::min(text.find(' ', at), text.size());
                    if (auto uids = imap::UidsOfSet(text.substr(at, blank - at), 10000)) {
                        auto again = imap::UidsOfSet(imap::SetOfUids(*uids), 10000);
                        fuzz::Require(again && *again == *uids, "a UID set writes back to the same UIDs");
                    }
                    at = blank + 1;
                }
            }
        } catch (const imap::TImapSyntaxError&) {
            // Refused as broken: what the client then does is end the connection.
        }
    }
    return 0;
}
