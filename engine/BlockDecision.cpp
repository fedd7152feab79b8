#include "engine/BlockDecision.h"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "engine/EngineModule.h"
#include "engine/ListService.h"
#include "engine/RuleKinds.h"
#include "platform/Network.h"
#include "platform/ShortString.h"
#include "platform/Text.h"

namespace engine {

namespace {

// The rule tests: a rule matches when every column that its kind names equals the message's text, cut as the
// table stores it. The block and the unblock test differ only in their table.
std::string CheckLocalConditions() {
    std::string conditions;
    for (const TRuleKind& kind : kRuleKinds)
        conditions += (conditions.empty() ? "  " : "\nOR\n  ") + KindCondition(kind);
    return conditions;
}
const std::string kCheckLocalBlock = "select ID from BlockList where\n" + CheckLocalConditions();
const std::string kCheckLocalUnblock = "select ID from UnBlockList where\n" + CheckLocalConditions();

// The whole content of a file, read without first filling the buffer.
class TFileText {
public:
    // Reads `path`; empty when there is no such file. Throws when it exists but cannot be read.
    explicit TFileText(const std::string& path);
    std::string_view View() const { return {FData.get(), FSize}; }

private:
    std::unique_ptr<char[]> FData;
    std::size_t FSize = 0;
};

TFileText::TFileText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "cannot open the whitelist");
    }
    struct stat info {};
    // One byte more than the size, so that the end of the file shows as a short read; a file that grew
    // meanwhile fills the buffer and is read on.
    std::size_t capacity = (fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0) + 1;
    FData = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        ssize_t n = read(fd, FData.get() + FSize, capacity - FSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read the whitelist");
        }
        FSize += static_cast<std::size_t>(n);
        if (FSize < capacity) break;
        std::unique_ptr<char[]> larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
        std::memcpy(larger.get(), FData.get(), FSize);
        FData = std::move(larger);
        capacity *= 2;
    }
    close(fd);
}

#ifdef __SSE2__
// The line ends among the 16 bytes at `at`, one bit a byte: every CR and every LF except the LF of a CR LF
// pair. `at` - 1 is readable unless `at` is `begin`.
uint64_t LineEndsIn16(const char* at, const char* begin) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i isLf = _mm_cmpeq_epi8(bytes, lf);
    __m128i isBreak = _mm_or_si128(isLf, _mm_cmpeq_epi8(bytes, cr));
    __m128i afterCr = at > begin ? _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1)), cr)
                                 : _mm_slli_si128(_mm_cmpeq_epi8(bytes, cr), 1);
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_andnot_si128(_mm_and_si128(isLf, afterCr), isBreak)));
}
#endif

// Calls `visit` with each line of `text` until it answers true. A line ends at CR LF, at a lone CR or at a
// lone LF; a line break at the very end does not begin another line, and lines are not trimmed.
//
// The whitelist is read whole at every decision, so this runs over every byte of it each time: the line
// ends are found sixty-four bytes at a time where the processor allows, and blocks of that size hold a few
// lines each, so that the loop over them branches alike for most blocks.
template <typename F>
bool AnyLine(std::string_view text, F&& visit) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* lineStart = begin;
    // Ends the line at `lineEnd`; false when the visitor has found what it looked for.
    auto onLineEnd = [&](const char* lineEnd) {
        if (visit(std::string_view(lineStart, static_cast<std::size_t>(lineEnd - lineStart)))) return false;
        bool crLf = *lineEnd == '\r' && lineEnd + 1 < end && lineEnd[1] == '\n';
        lineStart = lineEnd + (crLf ? 2 : 1);
        return true;
    };
    const char* p = begin;
#ifdef __SSE2__
    for (; end - p >= 64; p += 64) {
        uint64_t lineEnds = LineEndsIn16(p, begin) | LineEndsIn16(p + 16, begin) << 16 |
                            LineEndsIn16(p + 32, begin) << 32 | LineEndsIn16(p + 48, begin) << 48;
        for (; lineEnds != 0; lineEnds &= lineEnds - 1)
            if (!onLineEnd(p + __builtin_ctzll(lineEnds))) return true;
    }
#endif
    // The rest byte by byte; the LF of a CR LF pair lies before the next line's start.
    for (; p < end; ++p)
        if (p >= lineStart && (*p == '\r' || *p == '\n') && !onLineEnd(p)) return true;
    return lineStart < end && visit(std::string_view(lineStart, static_cast<std::size_t>(end - lineStart)));
}

// 1 when Sender, From or Domain equals a whole line of the whitelist, letters compared without regard to
// case; an empty value matches only an empty line. The second sender text is looked up only when a caller
// gave one: every caller leaves it empty, and an empty line would otherwise whitelist every message.
int Local_CheckWhiteList(const TdatamodNonVisual& module, const TMessageFacts& facts) {
    const TEngineSettings& settings = module.Settings();
    TFileText whiteList(platform::FromShortString(settings.DataDirectory) +
                        platform::FromShortString(settings.WhiteList));
    const std::string_view values[] = {facts.Sender, facts.From.empty() ? facts.Sender : facts.From, facts.Domain};
    // Most lines differ in length from all three values and are passed over at a glance.
    bool wantedLength[platform::kShortStringMax + 1] = {};
    for (std::string_view value : values) wantedLength[value.size()] = true;
    bool listed = AnyLine(whiteList.View(), [&](std::string_view line) {
        if (line.size() > platform::kShortStringMax || !wantedLength[line.size()]) return false;
        for (std::string_view value : values)
            if (platform::EqualsNoCase(line, value)) return true;
        return false;
    });
    return listed ? 1 : 0;
}

// 1 when the rule query `sql` (the block or the unblock test) returns a row for the message.
int Local_CheckRules(TdatamodNonVisual& module, const TMessageFacts& facts, const std::string& sql) {
    TOpenQuery query(module.Prepared(sql));
    query->bind(":Sender_Email", facts.Sender);
    query->bind(":DomainName", facts.Domain);
    query->bind(":Subject", facts.Subject);
    return query->executeStep() ? 1 : 0;
}

int Local_CheckBlock(TdatamodNonVisual& module, const TMessageFacts& facts) {
    return Local_CheckRules(module, facts, kCheckLocalBlock);
}

int Local_CheckUnBlock(TdatamodNonVisual& module, const TMessageFacts& facts) {
    return Local_CheckRules(module, facts, kCheckLocalUnblock);
}

}  // namespace

namespace {

// The decision, with the classifier's step when `message` is given (with its view taken apart). The global
// list service's answer is `listAnswer` where the caller has it already, else the service is asked, without
// EngineLock: a silent service holds this call for the request's time-out, and no other call of the engine
// waits for it.
TVerdict Decide(const TMessageFacts& facts, std::string_view text, const TMessageView* message,
                std::optional<int16_t> listAnswer) {
    TdatamodNonVisual& module = RunningEngine();
    TVerdict verdict;
    if (Local_CheckWhiteList(module, facts) == 1) verdict = {0, vrWhitelist, -1};
    if (verdict.Reason == vrNone) {
        std::scoped_lock lock(module.EngineLock);
        verdict.Result = static_cast<int16_t>(Local_CheckBlock(module, facts));
        if (verdict.Result > 0) verdict.Reason = vrBlockRule;
    }
    // The service is asked only when no rule of the user's own matched, and never off line.
    if (verdict.Reason == vrNone && verdict.Result == 0 && (listAnswer || platform::HasInternetConnection())) {
        verdict.Result = listAnswer ? *listAnswer : Global_CheckBlock(module, facts);
        if (verdict.Result > 0) verdict.Reason = vrGlobalList;
    }
    std::scoped_lock lock(module.EngineLock);
    const int64_t now = message != nullptr ? ClassifierNow() : 0;
    if (verdict.Reason == vrNone && verdict.Result <= 0 && message != nullptr) {
        try {
            const TClassification judged = module.Classifier().Classify(*message, now);
            verdict.Score = static_cast<int32_t>(std::lround(judged.Score * 1000));
            // Until it has learned enough of both kinds, it says what it would judge and calls nothing junk.
            if (!judged.Trusted)
                verdict.Reason = vrLearning;
            else if (judged.Score >= module.ClassifierThreshold())
                verdict = {1, vrClassifier, verdict.Score};
            else if (judged.Score >= kUnsureFrom)
                verdict.Reason = vrUnsure;
        } catch (...) {
            // A store that cannot be read leaves the decision to the rules.
        }
    }
    // An unblock rule excepts a junk verdict; "not junk" and "no answer" stay as they are.
    if (verdict.Result > 0 && Local_CheckUnBlock(module, facts) == 1) verdict = {0, vrUnblockRule, verdict.Score};
    // Mail that goes to the user's good mail is learned as good once the user has left it there for a while;
    // not the mail it was unsure of, which is where the junk that a user leaves alone mostly is.
    if (verdict.Result <= 0 && verdict.Reason != vrUnsure && message != nullptr) {
        try {
            module.Classifier().Keep(text, now);
        } catch (...) {
            // A store that cannot take it does not change the verdict.
        }
    }
    return verdict;
}

}  // namespace

int16_t CheckBlock(const TMessageFacts& facts) { return Decide(facts, {}, nullptr, std::nullopt).Result; }

TVerdict CheckMessage(const TMessageFacts& facts, std::string_view message, std::optional<int16_t> listAnswer) {
    TdatamodNonVisual& module = RunningEngine();
    if (!module.ClassifierOn()) return Decide(facts, message, nullptr, listAnswer);
    // Taken apart outside the engine's lock.
    const TMessageView view = ViewOf(message);
    return Decide(facts, message, &view, listAnswer);
}

}  // namespace engine
