// varnok status, block, unblock, whitelist, rules and messages: what the main window shows and does, for a
// machine without a desktop. Rules go through the filter engine's binding; mail through the proxy's data module.

#include <algorithm>
#include <cstdio>

#include "cli/Cli.h"
#include "platform/ControlSocket.h"
#include "platform/Settings.h"
#include "proxy/AccountStore.h"
#include "proxy/ProxyState.h"
#include "shared/EngineBinding.h"

namespace cli {

namespace {

// The port the proxy listens on when Pop3 / ServerPort is not set.
constexpr int32_t kStandardPop3Port = 110;

// One message row as the message views list it.
struct TMessageRow {
    // Taken from the DB_ID column by MessageRows; FindMessage matches it against the parsed
    // message number.
    int32_t ID = 0;
    // Read with getInt64, so sizes beyond the 32-bit range are kept.
    int64_t Size = 0;
    std::string Subject, Sender, Date;
};

// The inbox of `accountId` (qryGetMessageList), or the spam box of the user when `spam`.
std::vector<TMessageRow> MessageRows(proxy::TdmPop3Server& server, int32_t accountId, bool spam) {
    // Rows come in the order the prepared query gives them; the lock is held for the whole read
    // and released on return.
    std::vector<TMessageRow> rows;
    std::scoped_lock lock(server.DatabaseLock);
    // Both queries bind :ID to the current user; only the inbox query also has :AccountID. With
    // `spam` set, `accountId` is ignored, and callers pass 0.
    SQLite::Statement query = server.Database().Prepare(spam ? proxy::TdmPop3Server::qryGetSpamList
                                                             : proxy::TdmPop3Server::qryGetMessageList);
    query.bind(":ID", static_cast<int32_t>(proxy::CurrentUserId));
    if (!spam) query.bind(":AccountID", accountId);
    while (query.executeStep())
        rows.push_back({query.getColumn("DB_ID").getInt(), query.getColumn("Size").getInt64(),
                        query.getColumn("Subject").getString(), query.getColumn("Sender").getString(),
                        query.getColumn("Date").getString()});
    return rows;
}

// The message `id` as it sits in the inbox of one of the user's accounts or in the spam box, with where it is.
struct TFoundMessage {
    TMessageRow Row;
    // True when the message was found in the spam box. "messages release" accepts only such a
    // message.
    bool Spam = false;
};
// Searches the spam box first, then the inbox of each of the user's accounts in the order
// ReadAccounts gives them. This costs one query per account, and the first row with the same ID
// wins.
TFoundMessage FindMessage(proxy::TdmPop3Server& server, const std::string& reference) {
    // The range 1..INT32_MAX makes the cast lossless. "0", "-3" or "abc" become a usage error
    // (status 2) before any query runs.
    const auto id = static_cast<int32_t>(ParseNumber(reference, 1, INT32_MAX, "the message number"));
    for (const TMessageRow& row : MessageRows(server, 0, true))
        if (row.ID == id) return {row, true};
    std::vector<proxy::AccountRecord> accounts;
    {
        std::scoped_lock lock(server.DatabaseLock);
        accounts = proxy::ReadAccounts(server.Database(), proxy::CurrentUserId);
    }
    for (const proxy::AccountRecord& account : accounts)
        for (const TMessageRow& row : MessageRows(server, account.ID, false))
            if (row.ID == id) return {row, false};
    // An ID in neither the spam box nor any inbox is a failure (status 1), not a usage error.
    throw TFailure("no message " + reference + " (varnok messages list ACCOUNT shows them)");
}

// The stored message as fetched, byte for byte. It returns an empty string when no row has this
// DB_ID, and "release" then skips the learning step.
std::string StoredText(proxy::TdmPop3Server& server, int32_t id) {
    std::scoped_lock lock(server.DatabaseLock);
    SQLite::Statement query = server.Database().Prepare(proxy::TdmPop3Server::qryGetSingleMsg);
    query.bind(":DB_ID", id);
    if (!query.executeStep()) return {};
    const SQLite::Column data = query.getColumn("Data");
    // The copy is sized by getBytes rather than ending at a zero byte, so binary content and
    // embedded zero bytes survive.
    return std::string(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
}

std::string DomainOf(const std::string& sender) {
    const std::size_t at = sender.find('@');
    return at == std::string::npos ? std::string() : sender.substr(at + 1);
}

// The same keys serve both boxes; `spam` tells a consumer which box the row came from.
TJson RowJson(const TMessageRow& row, bool spam) {
    TJson json = TJson::Object();
    json.Set("id", row.ID)
        .Set("size", row.Size)
        .Set("sender", row.Sender)
        .Set("subject", row.Subject)
        .Set("date", row.Date)
        .Set("spam", spam);
    return json;
}

}  // namespace

int StatusCommand(TVarnok& varnok, const std::vector<std::string>& rest) {
    // Only --json is known here, so any other option or any word is a usage error.
    const TArgs args(rest, {}, {"json"});
    args.AtMostWords(0);
    proxy::TdmPop3Server& server = varnok.Server();
    const platform::TSettingsSection pop3 = platform::TSettingsSection::ForReading(platform::kSectionPop3);
    // This reads the settings, not the running proxy, so a proxy started with other settings may
    // be listening elsewhere.
    const int32_t port = pop3.ReadInteger("ServerPort", kStandardPop3Port);
    // AllowRemote decides which pair of addresses is reported below: every IPv4 and IPv6 address,
    // or the loopback ones.
    const bool remote = pop3.ReadBool("AllowRemote", false);
    // No answer within kControlWaitMs leaves `who` empty, which the output reports as "not
    // running".
    const std::optional<std::string> who =
        platform::AskControl("hello", platform::ControlSocketPath(), platform::kControlWaitMs);
    std::vector<proxy::AccountRecord> accounts;
    std::vector<proxy::TAccountStatus> statuses;
    {
        // Accounts and their statuses are read under one lock, so statuses[i] belongs to
        // accounts[i].
        std::scoped_lock lock(server.DatabaseLock);
        accounts = proxy::ReadAccounts(server.Database(), proxy::CurrentUserId);
        for (const proxy::AccountRecord& a : accounts)
            statuses.push_back(proxy::ReadAccountStatus(server.Database(), a.ID));
    }
    std::vector<std::size_t> inbox;
    // One count per account in the same order as `accounts`. Each MessageRows call takes the lock
    // itself.
    for (const proxy::AccountRecord& a : accounts) inbox.push_back(MessageRows(server, a.ID, false).size());
    const std::size_t junk = MessageRows(server, 0, true).size();
    std::optional<TLessons> lessons;
    // A filter engine that cannot be loaded only drops the classifier part of the status. Any
    // other exception still ends the command.
    try {
        varnok.NeedEngine();
        lessons = shared::EngineLessons();
    } catch (const TFailure&) {
        // The status is shown without the classifier's part.
    }

    if (args.Flag("json")) {
        TJson json = TJson::Object();
        TJson addresses = TJson::Array();
        if (remote)
            addresses.Add("0.0.0.0").Add("::");
        else
            addresses.Add("127.0.0.1").Add("::1");
        json.Set("port", port).Set("addresses", std::move(addresses));
        TJson proxyJson = TJson::Object();
        proxyJson.Set("running", who.has_value());
        // The answer without its first three characters. An answer shorter than three characters
        // gives "", because the start is clamped to its size.
        if (who) proxyJson.Set("answer", who->substr(std::min<std::size_t>(3, who->size())));
        json.Set("proxy", std::move(proxyJson));
        TJson list = TJson::Array();
        for (std::size_t i = 0; i < accounts.size(); ++i) {
            TJson account = TJson::Object();
            account.Set("id", accounts[i].ID)
                .Set("description", accounts[i].Description)
                .Set("active", accounts[i].Active)
                .Set("last_fetch", statuses[i].LastFetch.empty() ? TJson() : TJson(statuses[i].LastFetch))
                .Set("last_failure", statuses[i].LastFailure.empty() ? TJson() : TJson(statuses[i].LastFailure))
                .Set("messages", static_cast<int64_t>(inbox[i]));
            list.Add(std::move(account));
        }
        json.Set("accounts", std::move(list)).Set("junk", static_cast<int64_t>(junk));
        if (lessons) {
            TJson l = TJson::Object();
            l.Set("junk", lessons->Junk)
                .Set("good", lessons->Good)
                .Set("tokens", lessons->Tokens)
                .Set("features", lessons->Features)
                .Set("store_size", lessons->StoreSize)
                .Set("junk_to_trust", lessons->JunkToTrust)
                .Set("good_to_trust", lessons->GoodToTrust)
                .Set("learning", lessons->Junk < lessons->JunkToTrust || lessons->Good < lessons->GoodToTrust);
            json.Set("lessons", std::move(l));
        } else {
            json.Set("lessons", TJson());
        }
        std::printf("%s\n", json.Text().c_str());
        return kExitOk;
    }
    // The text form shows the same facts as the JSON, with inactive accounts marked and a failure
    // appended only when one was recorded.
    std::printf("Local POP3 server: %s port %d\n", remote ? "every address," : "127.0.0.1 and ::1,", port);
    if (who)
        std::printf("Proxy: running (%s)\n", who->substr(std::min<std::size_t>(3, who->size())).c_str());
    else
        std::printf("Proxy: not running (systemctl --user start varnokd, or start the tray program)\n");
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        // For example: Account 2 "Work" (inactive): 14 messages; last fetch never.
        std::printf("Account %d \"%s\"%s: %zu messages; last fetch %s%s%s\n", accounts[i].ID,
                    accounts[i].Description.c_str(), accounts[i].Active ? "" : " (inactive)", inbox[i],
                    statuses[i].LastFetch.empty() ? "never" : statuses[i].LastFetch.c_str(),
                    statuses[i].LastFailure.empty() ? "" : ", failed: ", statuses[i].LastFailure.c_str());
    }
    std::printf("Spam box: %zu messages\n", junk);
    if (lessons)
        std::printf("Classifier: learned %d junk and %d good messages%s\n", lessons->Junk, lessons->Good,
                    lessons->Junk < lessons->JunkToTrust || lessons->Good < lessons->GoodToTrust
                        ? (" (still learning: it calls mail junk once it has " + std::to_string(lessons->JunkToTrust) +
                           " junk and " + std::to_string(lessons->GoodToTrust) + " good)")
                              .c_str()
                        : "");
    return kExitOk;
}

int RuleCommand(TVarnok& varnok, const std::string& name, const std::vector<std::string>& rest) {
    // `name` is the command word from Run, "block" or "unblock". Any value other than "block"
    // takes the unblock path.
    const TArgs args(rest, {"sender", "domain", "subject"}, {"global"});
    args.AtMostWords(0);
    const std::string sender = args.Value("sender").value_or("");
    const std::string domain = args.Value("domain").value_or("");
    const std::string subject = args.Value("subject").value_or("");
    // Every part is offered as enabled, so the type depends only on which texts are non-empty. The
    // code treats 0 as no part given.
    const int type = shared::BlockTypeOf(true, sender, true, domain, true, subject);
    if (type == 0) throw TUsageError("give --sender, --domain or --subject (or several)");
    // The engine is bound only after the arguments have been checked, so bad arguments never load
    // it.
    varnok.NeedEngine();
    // With --global the engine call also reports the rule to the global list, as the printed
    // message says.
    const bool global = args.Flag("global");
    if (name == "block")
        shared::EngineBlock(global, sender, domain, subject, static_cast<uint16_t>(type));
    else
        shared::EngineUnBlock(global, sender, domain, subject, static_cast<uint16_t>(type));
    // Sent after the engine has the rule, so an open window that re-reads it sees it.
    TVarnok::AnnounceChange();
    std::printf("%s rule added%s.\n", name == "block" ? "Block" : "Unblock",
                global ? " and reported to the global list" : "");
    return kExitOk;
}

int RulesCommand(TVarnok& varnok, const std::vector<std::string>& rest) {
    // The action defaults to "list" when there are no arguments or the first is an option, so
    // "rules --json" lists.
    const std::string action = rest.empty() || rest[0].starts_with("--") ? "list" : rest[0];
    // The action word is dropped only when one was taken; "rules --json" keeps --json for parsing.
    const std::vector<std::string> more(rest.begin() + (rest.empty() || rest[0].starts_with("--") ? 0 : 1), rest.end());
    if (action == "list") {
        const TArgs args(more, {}, {"json"});
        args.AtMostWords(0);
        varnok.NeedEngine();
        const std::vector<shared::TRuleItem> blocks = shared::BlockListItems();
        const std::vector<shared::TRuleItem> unblocks = shared::UnblockListItems();
        if (args.Flag("json")) {
            TJson json = TJson::Object();
            // Pointers to the two lists avoid copying them into the initializer list. The block
            // list comes before the unblock list.
            for (const auto& [key, items] : {std::pair{"block", &blocks}, std::pair{"unblock", &unblocks}}) {
                TJson list = TJson::Array();
                for (const shared::TRuleItem& item : *items) {
                    TJson rule = TJson::Object();
                    rule.Set("id", item.ID).Set("text", item.Text);
                    list.Add(std::move(rule));
                }
                json.Set(key, std::move(list));
            }
            std::printf("%s\n", json.Text().c_str());
            return kExitOk;
        }
        for (const auto& [caption, items] : {std::pair{"Block", &blocks}, std::pair{"Unblock", &unblocks}}) {
            std::printf("%s rules:%s\n", caption, items->empty() ? " none" : "");
            // The ID is left-aligned in six columns, before the rule's text.
            for (const shared::TRuleItem& item : *items) std::printf("  %-6d %s\n", item.ID, item.Text.c_str());
        }
        return kExitOk;
    }
    if (action == "remove") {
        const TArgs args(more, {}, {});
        // At most two words here; Word(0) and Word(1) below require at least two, so exactly two
        // are accepted.
        args.AtMostWords(2);
        const std::string& kind = args.Word(0, "rule kind (block or unblock)");
        if (kind != "block" && kind != "unblock")
            throw TUsageError("the rule kind is block or unblock, not \"" + kind + "\"");
        // Parsed before the engine is loaded, so a bad number is a usage error without binding it.
        const auto id = static_cast<int32_t>(ParseNumber(args.Word(1, "rule number"), 1, INT32_MAX, "the rule number"));
        varnok.NeedEngine();
        const std::vector<shared::TRuleItem> items =
            kind == "block" ? shared::BlockListItems() : shared::UnblockListItems();
        // Checking the listed IDs first gives "no such rule" its own failure message, apart from a
        // removal the engine refuses.
        if (std::none_of(items.begin(), items.end(), [id](const shared::TRuleItem& item) { return item.ID == id; }))
            throw TFailure("no " + kind + " rule " + std::to_string(id) + " (varnok rules lists them)");
        if (!(kind == "block" ? shared::EngineRemoveBlock(id) : shared::EngineRemoveUnBlock(id)))
            throw TFailure("the filter engine could not remove the rule");
        TVarnok::AnnounceChange();
        std::printf("Removed %s rule %d.\n", kind.c_str(), id);
        return kExitOk;
    }
    throw TUsageError("unknown action \"" + action + "\"");
}

int WhiteListCommand(TVarnok& varnok, const std::vector<std::string>& rest) {
    // The same defaulting as "rules": no word or a leading option means "list".
    const std::string action = rest.empty() || rest[0].starts_with("--") ? "list" : rest[0];
    const std::vector<std::string> more(rest.begin() + (rest.empty() || rest[0].starts_with("--") ? 0 : 1), rest.end());
    // Parsed once for every action, so --json is accepted with add and remove, where it has no
    // effect.
    const TArgs args(more, {}, {"json"});
    // Bound before the file is read or written; LoadWhiteListFile and SaveWhiteListFile are called
    // only after it.
    varnok.NeedEngine();
    std::vector<std::string> lines;
    // Any exception while loading leaves `lines` empty, so add starts a new list and remove
    // reports the entry as missing.
    try {
        shared::LoadWhiteListFile(lines);
    } catch (const std::exception&) {
        // No entry yet: nothing makes the file before the first.
    }
    if (action == "list") {
        args.AtMostWords(0);
        if (args.Flag("json")) {
            TJson list = TJson::Array();
            for (const std::string& line : lines) list.Add(line);
            std::printf("%s\n", list.Text().c_str());
        } else {
            for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        }
        return kExitOk;
    }
    // The action is checked before the word count, so "whitelist frob" is reported as an unknown
    // action.
    if (action != "add" && action != "remove") throw TUsageError("unknown action \"" + action + "\"");
    args.AtMostWords(1);
    const std::string& entry = args.Word(0, "entry (an address or a domain)");
    // Matching is exact and case-sensitive: "Example.org" and "example.org" are different entries.
    const auto found = std::find(lines.begin(), lines.end(), entry);
    if (action == "add") {
        // A duplicate add succeeds (status 0) without writing the file or announcing a change.
        if (found != lines.end()) {
            std::printf("\"%s\" is on the whitelist already.\n", entry.c_str());
            return kExitOk;
        }
        lines.push_back(entry);
    } else {
        if (found == lines.end()) throw TFailure("\"" + entry + "\" is not on the whitelist");
        // Only the first equal line is erased; the file is then written back whole.
        lines.erase(found);
    }
    try {
        shared::SaveWhiteListFile(lines);
    } catch (const std::exception& error) {
        // A write error becomes a failure (status 1) with the library's message; the change is
        // then not announced.
        throw TFailure(std::string("the whitelist cannot be written: ") + error.what());
    }
    TVarnok::AnnounceChange();
    std::printf("%s \"%s\".\n", action == "add" ? "Whitelisted" : "Taken off the whitelist:", entry.c_str());
    return kExitOk;
}

int MessagesCommand(TVarnok& varnok, const std::vector<std::string>& rest) {
    // Unlike "rules" and "whitelist", there is no default action.
    if (rest.empty()) throw TUsageError("missing action: list, show, release or delete");
    const std::string& action = rest[0];
    const std::vector<std::string> more(rest.begin() + 1, rest.end());
    // The data module is set up before the action is checked, for every action.
    proxy::TdmPop3Server& server = varnok.Server();
    if (action == "list") {
        const TArgs args(more, {}, {"json", "spam"});
        args.AtMostWords(1);
        const bool spam = args.Flag("spam");
        int32_t accountId = 0;
        // An inbox belongs to one account, so an account word is required. The spam box is the
        // user's, and a word with --spam is rejected.
        if (!spam)
            accountId = varnok.FindAccount(args.Word(0, "account (its ID or description), or --spam")).ID;
        else if (!args.Words().empty())
            throw TUsageError("the spam box is the user's, of every account: leave out the account");
        const std::vector<TMessageRow> rows = MessageRows(server, accountId, spam);
        if (args.Flag("json")) {
            TJson list = TJson::Array();
            for (const TMessageRow& row : rows) list.Add(RowJson(row, spam));
            std::printf("%s\n", list.Text().c_str());
            return kExitOk;
        }
        if (rows.empty()) std::printf("No messages.\n");
        for (const TMessageRow& row : rows)
            std::printf("%-6d %-19s %-32s %s\n", row.ID, row.Date.c_str(), row.Sender.c_str(), row.Subject.c_str());
        return kExitOk;
    }
    // show, release and delete take exactly one word, the message number, and no options.
    const TArgs args(more, {}, {});
    args.AtMostWords(1);
    // The message is located once; its box decides whether "release" applies.
    const TFoundMessage found = FindMessage(server, args.Word(0, "message number"));
    const int32_t id = found.Row.ID;
    if (action == "show") {
        const std::string text = StoredText(server, id);
        // Written with fwrite, so the stored bytes go out unchanged, zero bytes included, with no
        // added line end.
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kExitOk;
    }
    if (action == "delete") {
        // Works on a message in an inbox or in the spam box alike.
        server.DeleteMessage(id);
        TVarnok::AnnounceChange();
        std::printf("Deleted message %d.\n", id);
        return kExitOk;
    }
    if (action == "release") {
        if (!found.Spam) throw TFailure("message " + std::to_string(id) + " is not in the spam box");
        varnok.NeedEngine();
        // As the spam box's Unblock with the dialog's default choice (the sender and the subject): an unblock
        // rule, the message into the inbox, and the classifier learns it as good.
        const TMessageRow& row = found.Row;
        const std::string domain = DomainOf(row.Sender);
        // The domain is passed but not enabled, so the rule matches the sender together with the
        // subject, not the whole domain.
        const int type = shared::BlockTypeOf(true, row.Sender, false, domain, true, row.Subject);
        // A private rule: the first argument is false, so it is not reported to the global list.
        shared::EngineUnBlock(false, row.Sender, domain, row.Subject, static_cast<uint16_t>(type));
        server.SetSpamFlag(id, false);
        server.SetReason(id, vrUnblockRule);
        // The text is read after the flags are set. A message without stored text is released
        // without teaching the classifier.
        const std::string text = StoredText(server, id);
        if (!text.empty()) shared::EngineLearnMessage(text, false);
        TVarnok::AnnounceChange();
        std::printf("Released message %d into the inbox; an unblock rule lets its sender through.\n", id);
        return kExitOk;
    }
    throw TUsageError("unknown action \"" + action + "\"");
}

}  // namespace cli
