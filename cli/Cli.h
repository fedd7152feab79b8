#pragma once
// What the commands of `varnok` share: the parsed arguments, the two kinds of failure (exit statuses 2 and 1),
// the JSON that --json writes, and the user's data (the settings, the mail tables through the proxy's data
// module, the filter engine), made ready on first use. Single-threaded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/Pop3ServerModule.h"

namespace cli {

// The exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Bad arguments: the message, then the command's usage, on standard error; exit status 2.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The command could not do what was asked (an unknown account, a fetch that failed, a store that failed):
// the message on standard error; exit status 1.
class TFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command's arguments: the words and the options ("--name value", "--name=value" or a flag "--name"). The
// options a command knows are given up front; any other is a usage error.
class TArgs {
public:
    // `valued`: the options that take a value; `flags`: those that do not.
    TArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
          const std::set<std::string>& flags);
    bool Flag(const std::string& name) const { return FFlags.contains(name); }
    std::optional<std::string> Value(const std::string& name) const;
    bool Has(const std::string& name) const { return FValues.contains(name) || FFlags.contains(name); }
    const std::vector<std::string>& Words() const { return FWords; }
    // The word at `index`; a usage error naming `what` when there is none.
    const std::string& Word(std::size_t index, const char* what) const;
    // A usage error when there are more than `count` words.
    void AtMostWords(std::size_t count) const;

private:
    std::vector<std::string> FWords;
    std::map<std::string, std::string> FValues;
    std::set<std::string> FFlags;
};

// A whole number within [min, max] from an option's text; a usage error naming `option` otherwise.
int64_t ParseNumber(const std::string& text, int64_t min, int64_t max, const std::string& option);
// "yes"/"no" (also "true"/"false", "on"/"off", "1"/"0"); a usage error otherwise.
bool ParseYesNo(const std::string& text, const std::string& option);

// The JSON that --json writes: values built as a tree, written compactly with a final line end.
class TJson {
public:
    TJson() = default;  // null
    TJson(std::string text);
    TJson(const char* text);
    TJson(int64_t number);
    TJson(int32_t number) : TJson(static_cast<int64_t>(number)) {}
    TJson(bool value);
    static TJson Object();
    static TJson Array();
    // On an object: sets `key`. On an array: appends.
    TJson& Set(const std::string& key, TJson value);
    TJson& Add(TJson value);
    std::string Text() const;

private:
    enum class TKind { Null, String, Number, Bool, Object, Array } FKind = TKind::Null;
    std::string FScalar;
    std::vector<std::pair<std::string, TJson>> FMembers;
    std::vector<TJson> FItems;
};

// The user's Varnok, made ready on first use: the first-start settings and tables as varnokd makes them, the
// mail tables through a data module of the proxy (not listening), the filter engine bound when asked for.
class TVarnok {
public:
    // The proxy's data module over the user's mail tables.
    proxy::TdmPop3Server& Server();
    // Binds the filter engine of the install folder; a TFailure when it cannot be loaded.
    void NeedEngine();
    // The account named by `reference`: its ID, or its description. A TFailure when there is none.
    proxy::AccountRecord FindAccount(const std::string& reference);
    // Tells a running proxy that the accounts changed, and says on standard output whether one took it.
    void AnnounceAccountsChanged();
    // Tells a running proxy that the stored mail, the rules or the whitelist changed, so that an open window
    // shows it; quietly.
    static void AnnounceChange();
    ~TVarnok();

private:
    void SetUp();
    bool FSetUp = false;
    bool FEngine = false;
    std::unique_ptr<proxy::TdmPop3Server> FServer;
};

// The commands; each returns its exit status or throws TUsageError / TFailure.
int AccountCommand(TVarnok& varnok, const std::vector<std::string>& args);
int StatusCommand(TVarnok& varnok, const std::vector<std::string>& args);
int RuleCommand(TVarnok& varnok, const std::string& name, const std::vector<std::string>& args);
int RulesCommand(TVarnok& varnok, const std::vector<std::string>& args);
int WhiteListCommand(TVarnok& varnok, const std::vector<std::string>& args);
int MessagesCommand(TVarnok& varnok, const std::vector<std::string>& args);

// The usage text of a command (`varnok help COMMAND`, `varnok COMMAND --help`), the main one for ""; empty for
// an unknown command.
std::string_view UsageOf(std::string_view command);

}  // namespace cli
