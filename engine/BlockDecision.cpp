#include "engine/BlockDecision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "engine/EngineModule.h"
#include "engine/ListService.h"
#include "platform/Network.h"
#include "platform/ShortString.h"
#include "platform/Text.h"

namespace engine {

namespace {

// The rule tests: a rule matches when every column that its kind names equals the message's fact. The
// block and the unblock test differ only in their table.
constexpr const char* kCheckLocalConditions =
    "  (Sender_Email=:Sender_Email and Subject=:Subject and BlockType=5)\n"
    "OR\n"
    "  (DomainName=:DomainName  and Subject=:Subject and BlockType=6)\n"
    "OR\n"
    "  (DomainName=:DomainName and BlockType=2)\n"
    "OR\n"
    "  (Sender_Email=:Sender_Email and BlockType=1)\n"
    "OR\n"
    "  (Subject=:Subject and BlockType=4)";
const std::string kCheckLocalBlock = std::string("select ID from BlockList where\n") + kCheckLocalConditions;
const std::string kCheckLocalUnblock = std::string("select ID from UnBlockList where\n") + kCheckLocalConditions;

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
    // One byte more than the size, so that the end of the file shows as a short read; the file may grow
    // while it is read, and is then read on to its end.
    std::size_t capacity = (fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0) + 1;
    FData = std::make_unique_for_overwrite<char[]>(capacity);
    for (;;) {
        if (FSize == capacity) {
            std::unique_ptr<char[]> larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), FData.get(), FSize);
            FData = std::move(larger);
            capacity *= 2;
        }
        ssize_t n = read(fd, FData.get() + FSize, capacity - FSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read the whitelist");
        }
        if (n == 0) break;
        FSize += static_cast<std::size_t>(n);
    }
    close(fd);
}

// Calls `visit` with each line of `text` until it answers true. A line ends at CR LF, at a lone CR or at a
// lone LF; a line break at the very end does not begin another line, and lines are not trimmed.
template <typename F>
bool AnyLine(std::string_view text, F&& visit) {
    const char* p = text.data();
    const char* end = p + text.size();
    // The next LF is looked up once and reused, so that a file of CR-ended lines is still read in one pass.
    const char* nextLf = nullptr;
    while (p < end) {
        if (nextLf < p) {
            nextLf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (nextLf == nullptr) nextLf = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(nextLf - p)));
        const char* lineEnd = cr != nullptr ? cr : nextLf;
        if (visit(std::string_view(p, static_cast<std::size_t>(lineEnd - p)))) return true;
        p = lineEnd;
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
    }
    return false;
}

// 1 when Sender, From or Domain equals a whole line of the whitelist, letters compared without regard to
// case; an empty value matches only an empty line.
int Local_CheckWhiteList(const TdatamodNonVisual& module, const TMessageFacts& facts) {
    const TEngineSettings& settings = module.Settings();
    TFileText whiteList(platform::FromShortString(settings.DataDirectory) +
                        platform::FromShortString(settings.WhiteList));
    const std::string_view values[] = {facts.Sender, facts.From, facts.Domain};
    bool listed = AnyLine(whiteList.View(), [&](std::string_view line) {
        for (std::string_view value : values)
            if (line.size() == value.size() && platform::EqualsNoCase(line, value)) return true;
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

int16_t CheckBlock(const TMessageFacts& facts) {
    TdatamodNonVisual& module = RunningEngine();
    std::scoped_lock lock(module.EngineLock);
    if (Local_CheckWhiteList(module, facts) == 1) return 0;
    int16_t result = static_cast<int16_t>(Local_CheckBlock(module, facts));
    // The service is asked only when no rule of the user's own matched, and never off line.
    if (result == 0 && platform::HasInternetConnection()) result = Global_CheckBlock(module, facts);
    // An unblock rule excepts a junk verdict; "not junk" and "no answer" stay as they are.
    if (result > 0 && Local_CheckUnBlock(module, facts) == 1) return 0;
    return result;
}

}  // namespace engine
