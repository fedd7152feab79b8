// varnok-listd's handling of a request, after HTTP: the target's path and query (percent-decoding, the fields
// and their values), the reporter's cookie, the X-Forwarded-For list of a trusted balancer and the peer's
// address, through the service as it answers them, on a store of its own.
//
// What must hold: every reply is one the service gives (a list answer only with status 200, else a plain text for
// people); a cookie that the service sets names a reporter in its own form; the
// query's fields are the parts between "&", in order, without an empty last one; the client named by a balancer is the
// peer or an address that the list names.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHome.h"
#include "listd/ListService.h"
#include "platform/Clock.h"

namespace {

using namespace listd;

// The longest value of each part here; a real request's target is at most 8 KiB.
constexpr std::size_t kMaxPart = 512;

struct TNode {
    TListIndex Index{1};
    TConnectionFactory Connect;
    TListFollower Follower;
    TListService Service;

    explicit TNode(const std::string& store)
        : Connect([store] { return OpenConnection(store); }),
          Follower(Connect, Index, "fuzz"),
          Service(Options(), Index, Follower, Connect, platform::SystemClock(), "fuzz") {
        TListStore schema(Connect());
        schema.CreateSchema();
        schema.SetVirus(TEntryKey::Make(kSender, "virus@bad.example", "", ""), true);
        Follower.Load();
        Service.Loaded();
        Follower.Start();
    }

    static TServiceOptions Options() {
        TServiceOptions options;
        options.MinNetworks = 1;
        options.TrustedProxies = {boost::asio::ip::make_address("127.0.0.1")};
        return options;
    }
};

TNode& Node() {
    static TNode* node = new TNode(fuzz::PrivateHome() + "list.db");  // lives as long as the process
    return *node;
}

constexpr std::string_view kAnswers[] = {kAnswerOk,        kAnswerBlock,      kAnswerVirus,
                                         kAnswerIsBlocked, kAnswerNotBlocked, kAnswerInvalidBlockEmail};

// The reply to `request`, waiting for the store thread when a report went there.
TListReply Handle(const TListRequest& request) {
    std::mutex lock;
    std::condition_variable answered;
    std::optional<TListReply> later;
    std::optional<TListReply> now = Node().Service.Handle(request, [&](TListReply reply) {
        std::scoped_lock guard(lock);
        later = std::move(reply);
        answered.notify_one();
    });
    if (now) return *now;
    std::unique_lock guard(lock);
    answered.wait(guard, [&] { return later.has_value(); });
    return *later;
}

void CheckReply(const TListReply& reply, std::string_view path) {
    static constexpr unsigned kStatuses[] = {200, 400, 404, 429, 503};
    fuzz::Require(std::find(std::begin(kStatuses), std::end(kStatuses), reply.Status) != std::end(kStatuses),
                  "a status that the service gives");
    fuzz::Require(!reply.Html || reply.Status == 200, "a list answer only with status 200");
    if (reply.Html) {
        fuzz::Require(std::find(std::begin(kAnswers), std::end(kAnswers), reply.Body) != std::end(kAnswers),
                      "one of the engine's answers");
    } else {
        fuzz::Require(!reply.Body.empty() && reply.Body.back() == '\n', "a line of text for people");
    }
    if (!reply.SetCookie.empty()) {
        std::string_view pair = std::string_view(reply.SetCookie).substr(0, reply.SetCookie.find(';'));
        fuzz::Require(ReporterFromCookies(pair).has_value(), "a set cookie names a reporter in its own form");
    }
    bool known = path == "/healthz" || path.ends_with("/checkurl.asp") || path.ends_with("/block.asp") ||
                 path.ends_with("/unblock.asp");
    fuzz::Require(known || reply.Status == 404, "an unknown path is not found");
}

void CheckQuery(std::string_view query) {
    std::vector<TQueryField> fields;
    if (!ParseQuery(query, fields)) return;
    // A query that ends in "&" has no empty field after it.
    std::size_t parts =
        query.empty() ? 0 : std::count(query.begin(), query.end(), '&') + (query.ends_with('&') ? 0 : 1);
    fuzz::Require(fields.size() == parts, "a field for each part between &");
    for (const TQueryField& field : fields) {
        fuzz::Require(field.Key.find('&') == std::string_view::npos && field.Key.find('=') == std::string_view::npos,
                      "a key stops at = or &");
        fuzz::Require(field.Value.size() <= query.size(), "a decoded value is no longer than its text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    boost::asio::ip::address peer;
    if (input.ConsumeBool()) {
        peer = boost::asio::ip::make_address_v4(input.ConsumeIntegral<uint32_t>());
    } else {
        boost::asio::ip::address_v6::bytes_type bytes;
        for (auto& byte : bytes) byte = input.ConsumeIntegral<uint8_t>();
        peer = boost::asio::ip::address_v6(bytes);
    }
    if (input.ConsumeBool()) peer = boost::asio::ip::make_address("127.0.0.1");
    const std::string cookies = input.ConsumeRandomLengthString(kMaxPart);
    const std::string forwardedFor = input.ConsumeRandomLengthString(kMaxPart);
    const std::string target = input.ConsumeRandomLengthString(8 * 1024);

    std::string_view path = std::string_view(target).substr(0, target.find('?'));
    CheckReply(Handle({target, cookies, forwardedFor, peer}), path);
    if (path.size() < target.size()) CheckQuery(std::string_view(target).substr(path.size() + 1));

    // An IPv6 address may be written in several ways; an IPv4 one in one only.
    boost::asio::ip::address client = ClientAddress(peer, forwardedFor, TNode::Options().TrustedProxies);
    fuzz::Require(client == peer || client.is_v6() || forwardedFor.find(client.to_string()) != std::string::npos,
                  "the client is the peer or named by the list");
    return 0;
}
