#include "engine/ListService.h"

#include <array>
#include <string>

#include "platform/Text.h"

namespace engine {

namespace {

// The three requests, relative to the service's base address; the values go in in this order: Sender,
// from, recipient, subject, Domain, and the rule kind.
constexpr const char* kCheckBlockRequest = "checkurl.asp?Sender=%s&from=%s&recipient=%s&subject=%s&Domain=%s";
constexpr const char* kBlockRequest = "block.asp?Sender=%s&from=%s&recipient=%s&subject=%s&Domain=%s&BlockType=%d";
constexpr const char* kUnBlockRequest = "unblock.asp?Sender=%s&from=%s&recipient=%s&subject=%s&Domain=%s&BlockType=%d";

// The body that stands for a request that failed; it matches no answer below.
constexpr const char* kNotConnected = "<HTML>NOT_CONNECTED</HTML>";

enum TRoutine { rtCheckBlock, rtBlock, rtUnBlock };

// What each answer body means to each routine; a body that is none of these gives -1.
struct TAnswer {
    const char* Body;
    std::array<int16_t, 3> Result;  // by TRoutine
};
constexpr TAnswer kAnswers[] = {
    {"<HTML>OK</HTML>", {0, 0, 0}},           {"<HTML>BLOCK</HTML>", {1, -1, -1}},
    {"<HTML>VIRUS</HTML>", {2, -1, -1}},      {"<HTML>ISBLOCKED</HTML>", {-1, 1, -1}},
    {"<HTML>NOTBLOCKED</HTML>", {-1, -1, 1}}, {"<HTML>INVALIDBLOCKEMAIL</HTML>", {-1, 2, 2}},
};

// Sends one request and maps its body: upper-cased, then compared whole, without trimming.
int16_t Ask(TdatamodNonVisual& module, TRoutine routine, const std::string& relativeReference) {
    const std::string& base = module.ListServiceBaseUrl();
    if (base.empty()) return -1;
    std::string body = module.httpEngine().Get(base + relativeReference).value_or(kNotConnected);
    body = platform::UpperAscii(body);
    for (const TAnswer& answer : kAnswers)
        if (body == answer.Body) return answer.Result[routine];
    return -1;
}

// The relative reference of a request; `blockType` fills the last field of the block and unblock requests.
std::string Request(const char* format, const TMessageFacts& facts, std::string_view blockType = {}) {
    return FillFormat(format, {platform::PercentEncode(facts.Sender), platform::PercentEncode(facts.From),
                               platform::PercentEncode(facts.Recipient), platform::PercentEncode(facts.Subject),
                               platform::PercentEncode(facts.Domain), blockType});
}

}  // namespace

int16_t Global_CheckBlock(TdatamodNonVisual& module, const TMessageFacts& facts) {
    return Ask(module, rtCheckBlock, Request(kCheckBlockRequest, facts));
}

int16_t Global_Block(TdatamodNonVisual& module, const TMessageFacts& facts, int32_t blockType) {
    return Ask(module, rtBlock, Request(kBlockRequest, facts, std::to_string(blockType)));
}

int16_t Global_UnBlock(TdatamodNonVisual& module, const TMessageFacts& facts, int32_t blockType) {
    return Ask(module, rtUnBlock, Request(kUnBlockRequest, facts, std::to_string(blockType)));
}

}  // namespace engine
