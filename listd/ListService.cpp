/*
 * Routes each request by its exact path, then answers it from the index or hands it to the one
 * store thread. A check, once the list is loaded and the query holds each field at most once, is
 * answered at once from TListIndex. A report is checked in turn for its rule kind, its address,
 * the never-list, the rate limits and the number of pending reports, then posted to FStoreThread.
 * There Write reports to the store, waits for the follower to see the change and answers through
 * `done`. Loaded must be called before anything but 404 is served; Finish, also run by the
 * destructor, waits for the posted reports.
 */
#include "listd/ListService.h"

#include <sodium.h>

#include <boost/asio/post.hpp>

#include "listd/Log.h"
#include "platform/Text.h"

namespace listd {

namespace {

// Texts for people, of the replies that are not list answers.
constexpr std::string_view kNotFound = "There is nothing here.\n";
constexpr std::string_view kHealthy = "ok\n";
constexpr std::string_view kLoading = "The list is being loaded; try again in a moment.\n";
constexpr std::string_view kStale = "The list has not been brought up to date for a while.\n";
constexpr std::string_view kBadQuery = "The query does not read as fields with percent-encoded values.\n";
constexpr std::string_view kBadFields =
    "The query lacks one of Sender, subject and Domain (and BlockType to report), names one twice, or holds a "
    "value longer than 255 bytes.\n";
constexpr std::string_view kBadBlockType = "BlockType is not a rule kind: 1 to 7, at least one of 1, 2 and 4.\n";
constexpr std::string_view kNoSubject = "A rule on the subject needs a subject.\n";
constexpr std::string_view kTooManyReports =
    "Too many reports from this reporter or its network this hour; try again later.\n";
constexpr std::string_view kBusy = "The service is busy; try again later.\n";
constexpr std::string_view kStoreFailed = "The list cannot be written now; try again later.\n";

enum TPage { pgNone, pgCheck, pgBlock, pgUnblock, pgHealth };

struct TPageName {
    std::string_view Path;
    TPage Page;
};
// The engine's base address ends in "/varnok/"; a base address of the server's root works as well.
constexpr TPageName kPages[] = {
    {"/varnok/checkurl.asp", pgCheck},
    {"/varnok/block.asp", pgBlock},
    {"/varnok/unblock.asp", pgUnblock},
    {"/checkurl.asp", pgCheck},
    {"/block.asp", pgBlock},
    {"/unblock.asp", pgUnblock},
    {"/healthz", pgHealth},
};

// The path is compared whole and with case, so "/varnok/block.asp" matches but "/VARNOK/block.asp"
// or a path with a trailing slash gives pgNone and a 404.
TPage PageOf(std::string_view path) {
    for (const TPageName& page : kPages)
        if (path == page.Path) return page.Page;
    return pgNone;
}

TListReply TextReply(unsigned status, std::string_view body) { return {status, false, body, {}}; }

}  // namespace

// The facts of a request, by key; a key is matched without regard to letter case.
struct TRequestFacts {
    const std::string* Sender = nullptr;
    const std::string* Subject = nullptr;
    const std::string* Domain = nullptr;
    const std::string* BlockType = nullptr;

    // False on any value over kMaxValueBytes, even one under an unknown key, and on a known key
    // seen twice ("sender=a&SENDER=b" fails at the second). Unknown keys are otherwise ignored.
    // The pointers point into `fields`, so they stay valid only while it is unchanged.
    bool Read(const std::vector<TQueryField>& fields) {
        struct TSlot {
            std::string_view Key;
            const std::string** Target;
        } slots[] = {{"Sender", &Sender}, {"subject", &Subject}, {"Domain", &Domain}, {"BlockType", &BlockType}};
        for (const TQueryField& field : fields) {
            if (field.Value.size() > TListService::kMaxValueBytes) return false;
            for (TSlot& slot : slots) {
                // The size test comes first, so EqualsNoCase runs only on keys of equal length.
                if (field.Key.size() != slot.Key.size() || !platform::EqualsNoCase(field.Key, slot.Key)) continue;
                if (*slot.Target != nullptr) return false;
                *slot.Target = &field.Value;
            }
        }
        // BlockType is not required here, since a check never uses it; Report refuses a report
        // without it.
        return Sender != nullptr && Subject != nullptr && Domain != nullptr;
    }
};

TListService::TListService(const TServiceOptions& options, TListIndex& index, TListFollower& follower,
                           TConnectionFactory connect, platform::TClock& clock, std::string program)
    : FOptions(options),
      FIndex(index),
      FFollower(follower),
      FConnect(std::move(connect)),
      FClock(clock),
      FProgram(std::move(program)),
      FLimiter(options.ReportsPerReporter, options.ReportsPerNetwork, clock) {
    if (sodium_init() < 0) throw std::runtime_error("the system's random source cannot be used");
}

// Joins the one-thread pool: posted handlers run to the end, and each calls its `done` before this
// returns.
void TListService::Finish() { FStoreThread.join(); }

std::optional<TListReply> TListService::Handle(const TListRequest& request, const TDone& done) {
    std::size_t question = request.Target.find('?');
    TPage page = PageOf(request.Target.substr(0, question));
    if (page == pgNone) return TextReply(404, kNotFound);
    // An answer from a part of the list would be wrong: a balancer sends the request to another node.
    if (!FLoaded) return TextReply(503, kLoading);
    if (page == pgHealth) {
        // Healthy while the follower brought the index up to date less than 15 s ago; a stalled
        // store thus takes the node out of a balancer's rotation.
        bool current = FFollower.SinceLastRefresh() < kStaleAfter;
        return current ? TextReply(200, kHealthy) : TextReply(503, kStale);
    }
    // With no '?', `question` is npos and the query is empty, so Read then fails for lack of
    // Sender.
    std::string_view query = question == std::string_view::npos ? "" : request.Target.substr(question + 1);
    // Each serving thread keeps its fields from one request to the next.
    thread_local std::vector<TQueryField> fields;
    if (!ParseQuery(query, fields)) return TextReply(400, kBadQuery);
    TRequestFacts facts;
    if (!facts.Read(fields)) return TextReply(400, kBadFields);

    // Every list answer to a client without a reporter's cookie gives it one; its report counts as that
    // reporter's.
    TListReply reply;
    // A client without the cookie gets a fresh name in its Set-Cookie, and its report is filed
    // under that name at once.
    std::optional<std::string_view> named = ReporterFromCookies(request.Cookies);
    std::string reporter;
    if (!named) {
        reporter = NewReporterName();
        reply.SetCookie = ReporterCookie(reporter);
    }
    if (page == pgCheck) {
        switch (FIndex.Check(*facts.Sender, *facts.Domain, *facts.Subject)) {
            case TVerdict::Ok:
                reply.Body = kAnswerOk;
                break;
            case TVerdict::Block:
                reply.Body = kAnswerBlock;
                break;
            case TVerdict::Virus:
                reply.Body = kAnswerVirus;
                break;
        }
        return reply;
    }
    if (named) reporter = *named;
    return Report(page == pgBlock ? kBlock : kUnblock, request, std::move(reporter), std::move(reply), facts, done);
}

std::optional<TListReply> TListService::Report(int64_t stance, const TListRequest& request, std::string reporter,
                                               TListReply reply, const TRequestFacts& facts, const TDone& done) {
    std::optional<TKind> kind;
    if (facts.BlockType != nullptr) {
        std::optional<int32_t> code = platform::ParseInt32(*facts.BlockType);
        // `kind` stays empty when BlockType is missing, is not a 32-bit integer, or is refused by
        // FoldKind; all three give the same 400.
        if (code) kind = FoldKind(*code);
    }
    if (!kind) return TextReply(400, kBadBlockType);
    TReport report;
    report.Key = TEntryKey::Make(*kind, *facts.Sender, *facts.Domain, *facts.Subject);
    report.Stance = static_cast<TStance>(stance);
    switch (CheckEntry(report.Key)) {
        case TEntryFault::InvalidAddress:
            reply.Body = kAnswerInvalidBlockEmail;
            return reply;
        case TEntryFault::NoSubject:
            return TextReply(400, kNoSubject);
        case TEntryFault::None:
            break;
    }
    // A never-listed sender or domain gets the same 200 engine answer as a malformed address, not
    // an error status.
    if (FIndex.NamesNeverListed(report.Key)) {
        reply.Body = kAnswerInvalidBlockEmail;
        return reply;
    }
    report.Reporter = std::move(reporter);
    report.Network = NetworkOf(ClientAddress(request.Peer, request.ForwardedFor, FOptions.TrustedProxies));
    if (!FLimiter.Admit(report.Reporter, report.Network)) return TextReply(429, kTooManyReports);
    // Incrementing before comparing means two threads cannot both slip in at the limit: at 1000
    // pending, the count becomes 1001, fails the test and is put back to 1000.
    if (++FPending > kMaxPendingReports) {
        --FPending;
        return TextReply(503, kBusy);
    }
    report.Time = std::chrono::duration_cast<std::chrono::seconds>(FClock.Now().time_since_epoch()).count();
    // The report and reply are moved into the handler, while `done` is copied. FPending is lowered
    // before `done` runs, so a reply that has been sent is no longer counted.
    boost::asio::post(FStoreThread, [this, report = std::move(report), reply = std::move(reply), done]() mutable {
        TListReply answer = Write(report, std::move(reply));
        --FPending;
        done(std::move(answer));
    });
    // An empty result tells the caller that the reply will come through `done` on the store
    // thread.
    return std::nullopt;
}

TListReply TListService::Write(const TReport& report, TListReply reply) {
    try {
        // The connection is opened on the first report, and again after a failure has reset it.
        if (!FWriter) FWriter = std::make_unique<TListStore>(FConnect());
        TReportOutcome outcome = FWriter->Report(report);
        // The result is ignored: after kCatchUpWait the report is answered even if this node's
        // index lags.
        FFollower.WaitUntilSeen(outcome.Change, kCatchUpWait);
        // The answer follows the entry's state before this report: blocking an entry already
        // listed gives ISBLOCKED, else OK; unblocking a listed one gives OK, an unlisted one
        // NOTBLOCKED.
        bool listed = IsListed(outcome.Before, FIndex.MinNetworks());
        if (report.Stance == kBlock)
            reply.Body = listed ? kAnswerIsBlocked : kAnswerOk;
        else
            reply.Body = listed ? kAnswerOk : kAnswerNotBlocked;
        return reply;
    } catch (const TStoreError& error) {
        LogLine(FProgram, std::string("error: a report cannot be written: ") + error.what());
        // The next report tries a fresh connection.
        FWriter.reset();
        return TextReply(503, kStoreFailed);
    }
}

}  // namespace listd
