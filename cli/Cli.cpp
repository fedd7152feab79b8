/*
 * Parses command lines and provides the services the varnok commands share. TArgs splits arguments
 * into plain words, valued options and flags; ParseNumber and ParseYesNo turn option values into
 * numbers and booleans, throwing TUsageError that names the option. TJson builds a small tree of
 * objects, arrays and scalars and writes it as compact JSON text. TVarnok creates its parts only
 * when a command asks for them: SetUp runs once before the server or engine is made, and Server
 * sets CurrentUserId when it first creates the server. FindAccount reads accounts through that
 * server, and the announce methods tell a running proxy over the control socket.
 */
#include "cli/Cli.h"

#include <charconv>
#include <cstdio>

#include "platform/ControlSocket.h"
#include "platform/Paths.h"
#include "proxy/AccountStore.h"
#include "proxy/ProxyState.h"
#include "shared/EngineBinding.h"
#include "shared/FirstStart.h"

namespace cli {

TArgs::TArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
             const std::set<std::string>& flags) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything not starting with "--", and "--" itself, is a word; "--" does not end option
        // parsing.
        if (!arg.starts_with("--") || arg == "--") {
            FWords.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        // The name stops at the first "=", so "--port=110" names port with the value 110.
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        // A valued option takes the next argument whatever it looks like, so "--description
        // --manual" sets the description to "--manual". A repeated option keeps its last value.
        if (valued.contains(name)) {
            if (equals != std::string::npos)
                FValues[name] = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                FValues[name] = args[++i];
            else
                throw TUsageError("--" + name + " needs a value");
        } else if (flags.contains(name) && equals == std::string::npos) {
            FFlags.insert(name);
        } else {
            throw TUsageError("unknown option --" + name);
        }
    }
}

std::optional<std::string> TArgs::Value(const std::string& name) const {
    auto found = FValues.find(name);
    return found == FValues.end() ? std::nullopt : std::optional<std::string>(found->second);
}

const std::string& TArgs::Word(std::size_t index, const char* what) const {
    if (index >= FWords.size()) throw TUsageError(std::string("missing ") + what);
    return FWords[index];
}

void TArgs::AtMostWords(std::size_t count) const {
    // The message names the first extra word, the one at index count.
    if (FWords.size() > count) throw TUsageError("unexpected argument \"" + FWords[count] + "\"");
}

int64_t ParseNumber(const std::string& text, int64_t min, int64_t max, const std::string& option) {
    int64_t value = 0;
    // The whole text must be digits with an optional leading minus, so "5m", " 5" and "+5" fail.
    // The range is inclusive, so 1 to 65535 accepts both ends.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw TUsageError(option + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                          ", not \"" + text + "\"");
    return value;
}

bool ParseYesNo(const std::string& text, const std::string& option) {
    // Only these exact lower-case spellings are accepted.
    if (text == "yes" || text == "true" || text == "on" || text == "1") return true;
    if (text == "no" || text == "false" || text == "off" || text == "0") return false;
    throw TUsageError(option + " takes yes or no, not \"" + text + "\"");
}

TJson::TJson(std::string text) : FKind(TKind::String), FScalar(std::move(text)) {}
TJson::TJson(const char* text) : TJson(std::string(text)) {}
// Numbers and booleans keep their JSON text, which Text writes unquoted.
TJson::TJson(int64_t number) : FKind(TKind::Number), FScalar(std::to_string(number)) {}
TJson::TJson(bool value) : FKind(TKind::Bool), FScalar(value ? "true" : "false") {}

TJson TJson::Object() {
    TJson json;
    json.FKind = TKind::Object;
    return json;
}

TJson TJson::Array() {
    TJson json;
    json.FKind = TKind::Array;
    return json;
}

TJson& TJson::Set(const std::string& key, TJson value) {
    // Members keep the order they were set in; a key set twice is written twice.
    FMembers.emplace_back(key, std::move(value));
    return *this;
}

TJson& TJson::Add(TJson value) {
    FItems.push_back(std::move(value));
    return *this;
}

namespace {

// A JSON string: quotes, backslashes and control characters escaped; other octets as they are (the texts are
// UTF-8 where they come from mail headers that were decoded).
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string TJson::Text() const {
    switch (FKind) {
        case TKind::Null:
            return "null";
        case TKind::String:
            return Quoted(FScalar);
        case TKind::Number:
        case TKind::Bool:
            return FScalar;
        case TKind::Object: {
            std::string out = "{";
            for (std::size_t i = 0; i < FMembers.size(); ++i)
                out += (i ? "," : "") + Quoted(FMembers[i].first) + ":" + FMembers[i].second.Text();
            return out + "}";
        }
        case TKind::Array: {
            std::string out = "[";
            for (std::size_t i = 0; i < FItems.size(); ++i) out += (i ? "," : "") + FItems[i].Text();
            return out + "]";
        }
    }
    return "null";
}

void TVarnok::SetUp() {
    if (FSetUp) return;
    // As varnokd does at its start: a first start of this user writes the settings and makes the tables.
    const shared::TStartUpReport report = shared::SetUpSettingsAndTables(platform::ExecutableDir());
    // A nonzero WrotePort means a port was written at this start; its notice goes to standard
    // error.
    if (report.WrotePort != 0) std::fprintf(stderr, "varnok: %s\n", shared::LocalPortNotice(report.WrotePort).c_str());
    FSetUp = true;
}

proxy::TdmPop3Server& TVarnok::Server() {
    SetUp();
    if (!FServer) {
        FServer = std::make_unique<proxy::TdmPop3Server>();
        // CurrentUserId is set only when the server is first created, so callers read it after
        // calling Server.
        proxy::CurrentUserId = 1;
    }
    return *FServer;
}

void TVarnok::NeedEngine() {
    SetUp();
    if (FEngine) return;
    if (!shared::BindEngine())
        throw TFailure("the filter engine (" + std::string(kEngineFileName) +
                       ") cannot be loaded from the install folder; is Varnok installed completely?");
    shared::LoadEngineSettings();
    FEngine = true;
}

TVarnok::~TVarnok() {
    // The server is torn down while the engine is still bound.
    FServer.reset();
    if (FEngine) shared::UnbindEngine();
}

proxy::AccountRecord TVarnok::FindAccount(const std::string& reference) {
    proxy::TdmPop3Server& server = Server();
    std::vector<proxy::AccountRecord> accounts;
    {
        std::scoped_lock lock(server.DatabaseLock);
        accounts = proxy::ReadAccounts(server.Database(), proxy::CurrentUserId);
    }
    // ID matches are tried over all accounts before descriptions. With account 3 and an account 7
    // described "3", the reference "3" finds account 3.
    for (const proxy::AccountRecord& account : accounts)
        if (std::to_string(account.ID) == reference) return account;
    for (const proxy::AccountRecord& account : accounts)
        if (account.Description == reference) return account;
    throw TFailure("no account \"" + reference + "\" (varnok account list shows them)");
}

// The answer, or its absence, is ignored.
void TVarnok::AnnounceChange() { platform::AskControl("changed"); }

void TVarnok::AnnounceAccountsChanged() {
    // There are three outcomes: an answer starting with "ok", any other answer (shown on standard
    // error), and no answer, meaning no proxy runs.
    const std::optional<std::string> answer = platform::AskControl("accounts-changed");
    if (answer && answer->starts_with("ok"))
        std::printf("The running proxy has taken the change.\n");
    else if (answer)
        std::fprintf(stderr,
                     "varnok: the running proxy could not take the change (%s); it counts from its next start\n",
                     answer->c_str());
    else
        std::printf("No proxy runs now: the change counts from its next start.\n");
}

}  // namespace cli
