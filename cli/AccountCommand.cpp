// varnok account: add, list, show, edit, remove and check the POP3 accounts, through the proxy's own account
// code (proxy/AccountStore.h), as the account dialog of the main window does.

#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "cli/Cli.h"
#include "imap/ImapClient.h"
#include "platform/ControlSocket.h"
#include "proxy/AccountStore.h"
#include "proxy/ImapWatcher.h"
#include "proxy/OAuth.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/ProxyState.h"

namespace cli {

namespace {

using proxy::AccountRecord;
using proxy::TAccountChange;

// How long a sign-in waits for the browser, as the account dialog does.
constexpr std::chrono::minutes kSignInLimit{5};

// The options of add and edit.
const std::set<std::string> kValued = {"description", "active",        "name",        "address",       "server",
                                       "port",        "user",          "timeout",     "every-minutes", "every-hours",
                                       "daily-at",    "at-start-up",   "on-connect",  "local-user",    "oauth",
                                       "client-id",   "authorize-url", "token-url",   "revoke-url",    "scope",
                                       "kind",        "folders",       "junk-folder", "judge-days"};
// Options that take no value; TArgs refuses them when written as --flag=value, while the options
// of kValued take their value after an equals sign or as the next argument.
const std::set<std::string> kFlags = {"manual", "password-stdin", "local-password-stdin", "sign-in", "password-login"};

// Which option gives each value that MissingAccountFields may name.
const std::map<std::string, std::string> kOptionOfField = {
    {"Description", "--description"},
    {"Real Name", "--name"},
    {"EmailAddress", "--address"},
    {"Pop3 Server Name", "--server"},
    {"Pop3 User Name", "--user"},
    {"Pop3 Password", "the password (prompt or --password-stdin)"},
    {"OAuth 2.0 Authorization address", "--authorize-url"},
    {"OAuth 2.0 Token address", "--token-url"},
    {"OAuth 2.0 Client id", "--client-id"},
    {"Local User Name", "--local-user"},
    {"Local Password", "the local password (prompt or --local-password-stdin)"},
};

// Passwords on the command line would show in the process list and the shell's history.
void RefusePasswordArguments(const std::vector<std::string>& args) {
    // Each argument is checked, values of other options included, before any action parses them.
    // The prefix match catches --password=secret, --password followed by a separate value, and any
    // longer name such as --passwordx. Only --password-stdin and --password-login pass, and for
    // the local password only --local-password-stdin.
    for (const std::string& arg : args)
        if (arg.starts_with("--password") && arg != "--password-stdin" && arg != "--password-login")
            throw TUsageError(
                "a password is never taken from the command line: type it at the prompt or give "
                "--password-stdin");
        else if (arg.starts_with("--local-password") && arg != "--local-password-stdin")
            throw TUsageError(
                "a password is never taken from the command line: type it at the prompt or give "
                "--local-password-stdin");
}

// One line of standard input without its line end; a failure at its end.
std::string ReadStdinLine(const char* what) {
    std::string line;
    // End of input before any line throws TFailure naming what was wanted; an empty line is still
    // a valid, empty answer.
    if (!std::getline(std::cin, line)) throw TFailure(std::string("standard input ended before the ") + what);
    // A CR before the line end is dropped, so a password piped from a file with CRLF line ends
    // carries no stray carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A password typed at the terminal, not shown; a usage error when standard input is no terminal.
std::string Prompt(const char* what) {
    // Without a terminal the echo cannot be turned off, so the caller is pointed at the matching
    // -stdin flag. The text "password" picks --password-stdin; any other text picks
    // --local-password-stdin.
    if (!isatty(STDIN_FILENO))
        throw TUsageError(std::string("the ") + what + " is read from a terminal, or from standard input with --" +
                          (std::string_view(what) == "password" ? "password-stdin" : "local-password-stdin"));
    // The prompt goes to standard error so standard output stays free for the command's results;
    // the first letter is raised, so "local password" shows as "Local password: ".
    std::fprintf(stderr, "%c%s: ", std::toupper(what[0]), what + 1);
    std::fflush(stderr);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo is off only for this one read; TCSAFLUSH also drops anything typed before the prompt
    // appeared.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // The old settings come back before the result is checked, so the terminal echoes again even
    // when input ended.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter key was not echoed, so this newline ends the prompt's line.
    std::fprintf(stderr, "\n");
    if (!got) throw TFailure(std::string("no ") + what + " was typed");
    return line;
}

// A one-line text of when the account is fetched, shared by list, show and the JSON form. Any
// ChkType other than the three cases, ctManual included, reads as manual.
std::string ScheduleText(const AccountRecord& a) {
    switch (a.ChkType) {
        case proxy::ctEveryMinutes:
            return "every " + std::to_string(a.ChkIntervalMinutes) + " minutes";
        case proxy::ctEveryHours:
            return "every " + std::to_string(a.ChkIntervalHour) + " hours";
        case proxy::ctDailyAt: {
            // Only the fraction of ChkDailyAt counts, turned into seconds of the day: 0.3125 gives
            // 27000, shown as 07:30. The modulo folds a time that rounds up to a full day, such as
            // 0.999999, back to 00:00.
            const int seconds =
                static_cast<int>(std::lround((a.ChkDailyAt - std::floor(a.ChkDailyAt)) * 86400)) % 86400;
            char text[32];
            std::snprintf(text, sizeof(text), "daily at %02d:%02d", seconds / 3600, seconds / 60 % 60);
            return text;
        }
        default:
            return "manual";
    }
}

// The fields of list --json and show --json. The kind follows whether an IMAP record exists and
// the sign-in whether an OAuth record exists. password_set is false for every OAuth account,
// whatever Pop3Password holds. The provider and signed-in name appear only with an OAuth record,
// the folder fields only with an IMAP one.
TJson AccountJson(const AccountRecord& a, const std::optional<proxy::TOAuthAccount>& oauth,
                  const std::optional<proxy::TImapAccount>& imap) {
    TJson json = TJson::Object();
    json.Set("id", a.ID)
        .Set("kind", imap ? "imap" : "pop3")
        .Set("description", a.Description)
        .Set("active", a.Active)
        .Set("name", a.RealName)
        .Set("address", a.EmailAddress)
        .Set("server", a.Pop3ServerName)
        .Set("port", static_cast<int64_t>(a.Pop3Port))
        .Set("user", a.Pop3UserName)
        .Set("sign_in", oauth ? "oauth2" : "password")
        .Set("password_set", !oauth && !a.Pop3Password.empty())
        .Set("password_lost", a.Pop3PasswordLost)
        .Set("timeout", a.Pop3Timeout)
        .Set("schedule", ScheduleText(a))
        .Set("at_start_up", a.ChkOnStartUp)
        .Set("on_connect", a.ChkOnConnect)
        .Set("local_user", a.LocalUserName);
    if (oauth) json.Set("oauth_provider", oauth->Settings.Provider).Set("signed_in_as", oauth->SignedInAs);
    if (imap)
        json.Set("folders", proxy::FolderListText(imap->Folders))
            .Set("junk_folder", imap->JunkFolder)
            .Set("judge_days", imap->JudgeDays);
    return json;
}

// "HH:MM" as a fraction of a day.
double ParseDailyAt(const std::string& text) {
    // Only the first colon splits, and both parts go through ParseNumber. So "7:5" is 07:05,
    // "07:30:00" fails on its minute part and "24:00" fails on its hour.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw TUsageError("--daily-at takes a time as HH:MM, not \"" + text + "\"");
    const int64_t hours = ParseNumber(text.substr(0, colon), 0, 23, "--daily-at's hour");
    const int64_t minutes = ParseNumber(text.substr(colon + 1), 0, 59, "--daily-at's minute");
    // Seconds since midnight over seconds per day: 07:30 is 27000 / 86400 = 0.3125, the value
    // ScheduleText turns back into text.
    return static_cast<double>(hours * 3600 + minutes * 60) / 86400.0;
}

// The options into `change`: only what they name changes.
void ApplyOptions(const TArgs& args, TAccountChange& change) {
    // a is the record the change will store. An option left out keeps the value already there: the
    // default account for add, the stored account for edit.
    AccountRecord& a = change.Account;
    // Copies an option's text into a field only when the option was given; an empty value such as
    // --description= still overwrites.
    auto text = [&](const char* option, std::string& field) {
        if (auto value = args.Value(option)) field = *value;
    };
    text("description", a.Description);
    text("name", a.RealName);
    text("address", a.EmailAddress);
    text("server", a.Pop3ServerName);
    text("user", a.Pop3UserName);
    text("local-user", a.LocalUserName);
    if (auto value = args.Value("active")) a.Active = ParseYesNo(*value, "--active");
    // The kind is settled before the IMAP options and the port. That lets --kind imap --folders
    // work in one command, and an explicit --port, applied later, wins over the port chosen here.
    if (auto kind = args.Value("kind")) {
        if (*kind == "imap") {
            // An existing IMAP record is kept, so repeating --kind imap on an edit keeps its
            // folders.
            if (!change.Imap) change.Imap = proxy::TImapAccount{};
            // IMAP's own port, unless the account names one.
            if (!args.Has("port") && a.Pop3Port == proxy::kDefaultAccountPort) a.Pop3Port = imap::kImapPort;
        } else if (*kind == "pop3") {
            // Dropping the IMAP record makes the account POP3 again. A port still at IMAP's own is
            // put back to the default; any other port stays.
            change.Imap.reset();
            if (!args.Has("port") && a.Pop3Port == imap::kImapPort) a.Pop3Port = proxy::kDefaultAccountPort;
        } else {
            throw TUsageError("--kind takes pop3 or imap, not \"" + *kind + "\"");
        }
    }
    // change.Imap is set by --kind imap above or read from the stored account by edit. IMAP-only
    // options on a POP3 account are refused here, before change.Imap is dereferenced below.
    if (!change.Imap && (args.Has("folders") || args.Has("junk-folder") || args.Has("judge-days")))
        throw TUsageError("--folders, --junk-folder and --judge-days are for an IMAP account (--kind imap)");
    if (auto value = args.Value("folders")) {
        change.Imap->Folders = proxy::ParseFolderList(*value);
        // A value that parses to no folder at all is refused, so a given --folders always names at
        // least one folder.
        if (change.Imap->Folders.empty()) throw TUsageError("--folders names no folder");
    }
    if (auto value = args.Value("junk-folder")) change.Imap->JunkFolder = *value;
    if (auto value = args.Value("judge-days"))
        change.Imap->JudgeDays = static_cast<int32_t>(ParseNumber(*value, 0, proxy::kMaxJudgeDays, "--judge-days"));
    // ParseNumber checks the range before each narrowing cast, so --port 70000 is a usage error
    // instead of wrapping in uint16_t.
    if (auto value = args.Value("port")) a.Pop3Port = static_cast<uint16_t>(ParseNumber(*value, 1, 65535, "--port"));
    if (auto value = args.Value("timeout"))
        a.Pop3Timeout = static_cast<int32_t>(ParseNumber(*value, proxy::kTimeOutMin, proxy::kTimeOutMax, "--timeout"));
    // Each schedule option sets ChkType as it is read. Counting them refuses two together instead
    // of letting the last one win silently; giving none keeps the current schedule.
    int schedules = 0;
    if (auto value = args.Value("every-minutes")) {
        a.ChkType = proxy::ctEveryMinutes;
        a.ChkIntervalMinutes =
            static_cast<int32_t>(ParseNumber(*value, proxy::kMinutesMin, proxy::kMinutesMax, "--every-minutes"));
        ++schedules;
    }
    if (auto value = args.Value("every-hours")) {
        a.ChkType = proxy::ctEveryHours;
        a.ChkIntervalHour =
            static_cast<int32_t>(ParseNumber(*value, proxy::kHoursMin, proxy::kHoursMax, "--every-hours"));
        ++schedules;
    }
    if (auto value = args.Value("daily-at")) {
        a.ChkType = proxy::ctDailyAt;
        a.ChkDailyAt = ParseDailyAt(*value);
        ++schedules;
    }
    if (args.Flag("manual")) {
        a.ChkType = proxy::ctManual;
        ++schedules;
    }
    if (schedules > 1) throw TUsageError("give one schedule: --every-minutes, --every-hours, --daily-at or --manual");
    if (auto value = args.Value("at-start-up")) a.ChkOnStartUp = ParseYesNo(*value, "--at-start-up");
    if (auto value = args.Value("on-connect")) a.ChkOnConnect = ParseYesNo(*value, "--on-connect");

    // --password-login turns an OAuth account back to a password. Given together with --oauth,
    // both are refused before either changes anything.
    if (args.Flag("password-login") && args.Has("oauth"))
        throw TUsageError("--password-login and --oauth exclude each other");
    if (args.Flag("password-login")) change.UseOAuth = false;
    if (auto provider = args.Value("oauth")) {
        change.UseOAuth = true;
        proxy::TOAuthSettings& s = change.OAuth.Settings;
        // A known provider fills every setting from its preset, and also the POP3 host and port
        // unless --server or --port were given. The name kCustomProvider sets only the provider
        // name and leaves the addresses to the options below.
        if (const proxy::TOAuthPreset* preset = proxy::FindOAuthPreset(*provider)) {
            s = proxy::PresetSettings(*preset);
            if (!args.Has("server")) a.Pop3ServerName = preset->Pop3Host;
            if (!args.Has("port")) a.Pop3Port = preset->Pop3Port;
        } else if (*provider == proxy::kCustomProvider) {
            s.Provider = proxy::kCustomProvider;
        } else {
            std::string names;
            // The error lists every preset's name, each followed by ", ", then the custom name.
            for (const proxy::TOAuthPreset& known : proxy::OAuthPresets()) names += std::string(known.Name) + ", ";
            throw TUsageError("--oauth takes one of " + names + "or " + proxy::kCustomProvider + ", not \"" +
                              *provider + "\"");
        }
    }
    // The OAuth addresses and scope apply after any preset was loaded, so they override its
    // values. On an account without OAuth they are not applied.
    if (change.UseOAuth) {
        proxy::TOAuthSettings& s = change.OAuth.Settings;
        text("client-id", s.ClientId);
        text("authorize-url", s.AuthorizeUrl);
        text("token-url", s.TokenUrl);
        text("revoke-url", s.RevokeUrl);
        text("scope", s.Scope);
    }
}

// The sign-in at the provider: the page to open, printed with the loopback port (for a browser on another
// machine, through an SSH forward), then the wait for the browser's redirect.
void SignIn(TAccountChange& change) {
    proxy::TOAuthSignIn signIn(change.OAuth.Settings);
    const std::string redirect = signIn.RedirectUri();
    const std::string port = redirect.substr(redirect.rfind(':') + 1, redirect.size() - redirect.rfind(':') - 2);
    char host[256] = "this-machine";
    // The buffer's last byte stays zero from its initializer, so a truncated name is still
    // terminated.
    gethostname(host, sizeof(host) - 1);
    std::printf(
        "Open this address in a browser and sign in there:\n\n  %s\n\n"
        "The browser comes back to this machine on 127.0.0.1 port %s. When the browser runs on another\n"
        "machine, forward that port from there first:  ssh -L %s:127.0.0.1:%s %s\n"
        "Waiting up to %d minutes...\n",
        signIn.Url().c_str(), port.c_str(), port.c_str(), port.c_str(), host, static_cast<int>(kSignInLimit.count()));
    std::fflush(stdout);
    proxy::TOAuthTokens tokens;
    // Finish waits up to kSignInLimit for the redirect. A TOAuthError becomes TFailure and leaves
    // Save before anything is stored.
    try {
        tokens = signIn.Finish(kSignInLimit);
    } catch (const proxy::TOAuthError& error) {
        throw TFailure(std::string("the sign-in did not succeed: ") + error.what());
    }
    // The new refresh token clears any lost state, and RefreshTokenChanged marks it for
    // SaveAccount to store. SignedInAs falls back to the account's address when the provider names
    // no account.
    change.OAuth.RefreshToken = tokens.RefreshToken;
    change.OAuth.RefreshTokenLost = false;
    change.OAuth.SignedInAs = tokens.AccountName.empty() ? change.Account.EmailAddress : tokens.AccountName;
    change.RefreshTokenChanged = true;
    // An empty user name is taken from the provider's account name, which is why Save excuses a
    // missing Pop3 User Name when a sign-in follows.
    if (change.Account.Pop3UserName.empty()) change.Account.Pop3UserName = tokens.AccountName;
    std::printf("Signed in as %s.\n", change.OAuth.SignedInAs.c_str());
}

// Reads the passwords that the change needs or the options ask for, checks it and stores it.
int Save(TVarnok& varnok, const TArgs& args, TAccountChange& change) {
    // This check comes first, so a refused combination reads no password.
    if (args.Flag("password-stdin") && change.UseOAuth)
        throw TUsageError("an account that signs in with OAuth 2.0 keeps no password: leave out --password-stdin");
    // A new account, or one that has no password it can use, needs one; otherwise only when asked.
    if (!change.UseOAuth && (args.Flag("password-stdin") || change.IsNew || change.Account.Pop3Password.empty()))
        change.Account.Pop3Password = args.Flag("password-stdin") ? ReadStdinLine("password") : Prompt("password");
    // Only a new POP3 account prompts for a local password. A new IMAP account and any edit ask
    // for none unless --local-password-stdin gives one.
    if (args.Flag("local-password-stdin"))
        change.TypedLocalPassword = ReadStdinLine("local password");
    else if (change.IsNew && !change.Imap)
        change.TypedLocalPassword = Prompt("local password");
    proxy::CutAccountTexts(change.Account);

    // Every name MissingAccountFields returns must be a key of kOptionOfField, because at() throws
    // std::out_of_range for any other.
    const std::vector<std::string> missing = proxy::MissingAccountFields(change);
    // A sign-in is only worth the browser once everything else is there.
    const bool wantsSignIn = change.UseOAuth && (args.Has("oauth") || args.Flag("sign-in"));
    std::string lacking;
    // All missing values are gathered into one message, each with the option that supplies it, so
    // every gap can be filled in one go.
    for (const std::string& field : missing)
        if (!(wantsSignIn && field == "Pop3 User Name")) lacking += "\n  " + field + ": " + kOptionOfField.at(field);
    if (!lacking.empty()) throw TUsageError("the account lacks values:" + lacking);
    // The sign-in runs only after the check passed and before the save, so a failed sign-in stores
    // nothing.
    if (wantsSignIn) SignIn(change);

    proxy::TdmPop3Server& server = varnok.Server();
    int32_t id = 0;
    // SaveAccount runs under DatabaseLock, and any exception from it becomes TFailure with its
    // text. The returned ID is printed; for add it is the new account's.
    try {
        std::scoped_lock lock(server.DatabaseLock);
        id = proxy::SaveAccount(server.Database(), change);
    } catch (const std::exception& error) {
        throw TFailure(std::string("the account cannot be saved: ") + error.what());
    }
    std::printf("%s account %d \"%s\".\n", change.IsNew ? "Added" : "Saved", id, change.Account.Description.c_str());
    // A running proxy is told only after the save succeeded.
    varnok.AnnounceAccountsChanged();
    return kExitOk;
}

// add starts from DefaultAccount, with the custom provider name in its OAuth settings, and applies
// the options on top. Server() is called before CurrentUserId is read because its first call sets
// that ID.
int Add(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, kValued, kFlags);
    args.AtMostWords(0);
    TAccountChange change;
    change.Account = proxy::DefaultAccount();
    change.OAuth.Settings.Provider = proxy::kCustomProvider;
    varnok.Server();
    change.UserId = proxy::CurrentUserId;
    ApplyOptions(args, change);
    return Save(varnok, args, change);
}

// edit takes the account by ID or description, then reads its OAuth and IMAP records under one
// hold of DatabaseLock, so ApplyOptions changes only what the options name. Without an OAuth
// record the settings start empty with the custom provider name.
int Edit(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, kValued, kFlags);
    args.AtMostWords(1);
    TAccountChange change;
    change.Account = varnok.FindAccount(args.Word(0, "account (its ID or description)"));
    change.UserId = proxy::CurrentUserId;
    change.IsNew = false;
    {
        proxy::TdmPop3Server& server = varnok.Server();
        std::scoped_lock lock(server.DatabaseLock);
        std::optional<proxy::TOAuthAccount> oauth = proxy::ReadOAuthAccount(server.Database(), change.Account.ID);
        change.UseOAuth = oauth.has_value();
        change.OAuth = oauth.value_or(proxy::TOAuthAccount{});
        change.Imap = proxy::ReadImapAccount(server.Database(), change.Account.ID);
    }
    if (!change.UseOAuth) change.OAuth.Settings.Provider = proxy::kCustomProvider;
    ApplyOptions(args, change);
    // Checked after ApplyOptions, so --oauth in the same command makes --sign-in valid.
    if (args.Flag("sign-in") && !change.UseOAuth) throw TUsageError("--sign-in is for an account with --oauth");
    return Save(varnok, args, change);
}

// Each account's OAuth and IMAP records are read in the same locked pass into vectors parallel to
// accounts, so index i of all three belongs to one account.
int List(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, {}, {"json"});
    args.AtMostWords(0);
    proxy::TdmPop3Server& server = varnok.Server();
    std::vector<AccountRecord> accounts;
    std::vector<std::optional<proxy::TOAuthAccount>> signIns;
    std::vector<std::optional<proxy::TImapAccount>> kinds;
    {
        std::scoped_lock lock(server.DatabaseLock);
        accounts = proxy::ReadAccounts(server.Database(), proxy::CurrentUserId);
        for (const AccountRecord& a : accounts) {
            signIns.push_back(proxy::ReadOAuthAccount(server.Database(), a.ID));
            kinds.push_back(proxy::ReadImapAccount(server.Database(), a.ID));
        }
    }
    if (args.Flag("json")) {
        TJson list = TJson::Array();
        for (std::size_t i = 0; i < accounts.size(); ++i) list.Add(AccountJson(accounts[i], signIns[i], kinds[i]));
        std::printf("%s\n", list.Text().c_str());
        return kExitOk;
    }
    if (accounts.empty()) std::printf("No accounts yet: varnok account add --help tells how to add one.\n");
    // ID, state, description and address are padded into columns; a longer value pushes the rest
    // of its line right.
    for (const AccountRecord& a : accounts)
        std::printf("%-4d %-8s %-24s %-32s %s:%u, %s\n", a.ID, a.Active ? "active" : "inactive", a.Description.c_str(),
                    a.EmailAddress.c_str(), a.Pop3ServerName.c_str(), a.Pop3Port, ScheduleText(a).c_str());
    return kExitOk;
}

int Show(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, {}, {"json"});
    args.AtMostWords(1);
    // FindAccount takes and releases DatabaseLock on its own, before this function's locked read
    // of the OAuth and IMAP records.
    const AccountRecord a = varnok.FindAccount(args.Word(0, "account (its ID or description)"));
    proxy::TdmPop3Server& server = varnok.Server();
    std::optional<proxy::TOAuthAccount> oauth;
    std::optional<proxy::TImapAccount> imap;
    {
        std::scoped_lock lock(server.DatabaseLock);
        oauth = proxy::ReadOAuthAccount(server.Database(), a.ID);
        imap = proxy::ReadImapAccount(server.Database(), a.ID);
    }
    if (args.Flag("json")) {
        std::printf("%s\n", AccountJson(a, oauth, imap).Text().c_str());
        return kExitOk;
    }
    // An empty JunkFolder is shown as the server's Junk folder.
    const std::string kind =
        imap ? "IMAP, filtered in place: watches " + proxy::FolderListText(imap->Folders) + "; junk goes to " +
                   (imap->JunkFolder.empty() ? std::string("the server's Junk folder") : imap->JunkFolder)
             : std::string("POP3");
    // A lost password is reported only for password accounts. An OAuth account shows its provider
    // and whether anyone has signed in.
    const std::string signIn =
        oauth ? "OAuth 2.0 (" + oauth->Settings.Provider + "), " +
                    (oauth->SignedInAs.empty() ? "not signed in" : "signed in as " + oauth->SignedInAs)
        : a.Pop3PasswordLost ? "password (the saved one can no longer be read: set it again)"
                             : "password";
    std::printf(
        "ID:           %d\nDescription:  %s\nKind:         %s\nActive:       %s\nName:         %s\nAddress:      %s\n"
        "Server:       %s port %u\nUser:         %s\nSign-in:      %s\nTime-out:     %d seconds\n"
        "Schedule:     %s%s%s\nLocal login:  %s\n",
        a.ID, a.Description.c_str(), kind.c_str(), a.Active ? "yes" : "no", a.RealName.c_str(), a.EmailAddress.c_str(),
        a.Pop3ServerName.c_str(), a.Pop3Port, a.Pop3UserName.c_str(), signIn.c_str(), a.Pop3Timeout,
        ScheduleText(a).c_str(), a.ChkOnStartUp ? ", at start-up" : "", a.ChkOnConnect ? ", on connect" : "",
        a.LocalUserName.c_str());
    return kExitOk;
}

int Remove(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, {}, {});
    args.AtMostWords(1);
    // The account is looked up first, so an unknown ID or description fails before anything is
    // removed.
    const AccountRecord a = varnok.FindAccount(args.Word(0, "account (its ID or description)"));
    proxy::TdmPop3Server& server = varnok.Server();
    {
        std::scoped_lock lock(server.DatabaseLock);
        proxy::RemoveAccount(server.Database(), proxy::CurrentUserId, a.ID);
    }
    std::printf("Removed account %d \"%s\".\n", a.ID, a.Description.c_str());
    varnok.AnnounceAccountsChanged();
    return kExitOk;
}

int Check(TVarnok& varnok, const std::vector<std::string>& rest) {
    const TArgs args(rest, {}, {"all"});
    args.AtMostWords(1);
    // Exactly one of an account word or --all is needed: this throws both when both are given and
    // when neither is.
    if (args.Flag("all") == !args.Words().empty()) throw TUsageError("name one account, or give --all");
    std::vector<AccountRecord> accounts;
    if (args.Flag("all")) {
        proxy::TdmPop3Server& server = varnok.Server();
        std::scoped_lock lock(server.DatabaseLock);
        accounts = proxy::ReadAccounts(server.Database(), proxy::CurrentUserId);
    } else {
        accounts.push_back(varnok.FindAccount(args.Words()[0]));
    }
    // A hello on the control socket, waiting up to kControlWaitMs, tells whether a proxy runs. If
    // one answers, the check is handed to it and this process fetches nothing.
    if (const std::optional<std::string> who =
            platform::AskControl("hello", platform::ControlSocketPath(), platform::kControlWaitMs)) {
        const std::string request = args.Flag("all") ? "check all" : "check " + std::to_string(accounts[0].ID);
        const std::optional<std::string> answer = platform::AskControl(request);
        // Anything but an answer starting with "ok" is a failure, a missing answer included.
        if (!answer || !answer->starts_with("ok"))
            throw TFailure("the running proxy did not take the request: " + answer.value_or("no answer"));
        // "ok watched" means the proxy already watches this IMAP account, so there is nothing to
        // fetch now.
        if (*answer == "ok watched") {
            std::printf("\"%s\" is watched by the running proxy: its new mail is judged as it arrives.\n",
                        accounts[0].Description.c_str());
            return kExitOk;
        }
        // The hello answer is shown from after its first space. An answer with no space is shown
        // whole, since npos + 1 wraps to 0.
        std::printf("Asked the running proxy (%s) to fetch now; varnok status tells how it went.\n",
                    who->substr(who->find(' ') + 1).c_str());
        return kExitOk;
    }
    // Nobody fetches for this user now: this program fetches once, as the proxy would, and waits.
    varnok.NeedEngine();
    proxy::TdmPop3Server& server = varnok.Server();
    // NeedEngine above has bound the filter engine or thrown. The proxy settings are read once
    // here for every account below.
    server.ReadProxySettings();
    int status = kExitOk;
    // Accounts run one after another. A failed one sets the exit status to kExitFailure but does
    // not stop the rest.
    for (const AccountRecord& a : accounts) {
        std::optional<proxy::TImapAccount> imap;
        {
            std::scoped_lock lock(server.DatabaseLock);
            imap = proxy::ReadImapAccount(server.Database(), a.ID);
        }
        // An IMAP account is judged by one CheckOnce of a watcher. NoteFetchEnded records the
        // outcome: an empty text for success, otherwise the error's text.
        if (imap) {
            std::printf("No proxy runs: judging the new mail of \"%s\" here...\n", a.Description.c_str());
            std::fflush(stdout);
            try {
                server.MakeImapWatcher(a, *imap)->CheckOnce();
                server.NoteFetchEnded(a.ID, "");
                std::printf("\"%s\": judged.\n", a.Description.c_str());
            } catch (const std::exception& error) {
                server.NoteFetchEnded(a.ID, error.what());
                std::fprintf(stderr, "varnok: \"%s\": %s\n", a.Description.c_str(), error.what());
                status = kExitFailure;
            }
            continue;
        }
        std::printf("No proxy runs: fetching \"%s\" here...\n", a.Description.c_str());
        std::fflush(stdout);
        // A POP3 account runs one check through the fetch thread object. Its outcome is then read
        // from FetchFailures, where an empty text means success.
        std::unique_ptr<proxy::TPop3ReadThread> fetch = server.MakeFetchThread(a);
        fetch->RunCheck();
        const std::string failure = proxy::FetchFailures.Of(a.ID);
        // A failure has been said on standard error already, by the fetch itself, as varnokd says it.
        if (failure.empty())
            std::printf("\"%s\": fetched.\n", a.Description.c_str());
        else
            status = kExitFailure;
    }
    return status;
}

}  // namespace

// Dispatches on the first word. The password check covers every argument before any action parses
// them, and each action gets the words after the action name.
int AccountCommand(TVarnok& varnok, const std::vector<std::string>& args) {
    if (args.empty()) throw TUsageError("missing action: add, list, show, edit, remove or check");
    RefusePasswordArguments(args);
    const std::string& action = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (action == "add") return Add(varnok, rest);
    if (action == "edit") return Edit(varnok, rest);
    if (action == "list") return List(varnok, rest);
    if (action == "show") return Show(varnok, rest);
    if (action == "remove") return Remove(varnok, rest);
    if (action == "check") return Check(varnok, rest);
    throw TUsageError("unknown action \"" + action + "\"");
}

}  // namespace cli
