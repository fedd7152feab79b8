// varnok: Varnok from the command line, for a machine without a desktop. Accounts, status, rules, the
// whitelist and the mail, on the same settings and tables as the tray program and varnokd; a running proxy
// takes account changes at once through its control socket.
//
// Exit statuses: 0 done, 1 failed (the reason on standard error), 2 bad arguments (with the usage).

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Cli.h"

namespace cli {

namespace {

// Printed by "varnok --version".
constexpr std::string_view kVersion = "0.1.0";

// Shown for "--help", for "help" with no word, and with a usage error when the first word names no
// command that has its own text.
constexpr std::string_view kMainUsage =
    "Usage: varnok COMMAND [ARGUMENTS] [--json]\n"
    "\n"
    "Commands:\n"
    "  account add|list|show|edit|remove|check   the POP3 accounts that Varnok fetches, the IMAP ones it watches\n"
    "  status                                     the local port, the proxy, each account's last fetch\n"
    "  block | unblock                            add a rule for a sender, a domain or a subject\n"
    "  whitelist add|remove|list                  senders and domains that are never junk\n"
    "  rules [list] | rules remove KIND ID        the block and unblock rules\n"
    "  messages list|show|release|delete          the inbox of an account and the spam box\n"
    "  help [COMMAND]                             this text, or a command's\n"
    "\n"
    "Every command takes --help. Exit status: 0 done, 1 failed, 2 bad arguments.\n"
    "The proxy runs as a service of the user: systemctl --user enable --now varnokd\n";

// Used by UsageOf for "account", both for --help and after a usage error of that command.
constexpr std::string_view kAccountUsage =
    "Usage: varnok account add --description TEXT --name NAME --address ADDRESS --server HOST --user USER\n"
    "                          --local-user NAME [OPTIONS]\n"
    "       varnok account edit ACCOUNT [OPTIONS]\n"
    "       varnok account list [--json]\n"
    "       varnok account show ACCOUNT [--json]\n"
    "       varnok account remove ACCOUNT\n"
    "       varnok account check ACCOUNT | --all\n"
    "\n"
    "ACCOUNT is the account's ID or its description.\n"
    "\n"
    "Options of add and edit:\n"
    "  --description TEXT      how Varnok names the account\n"
    "  --active yes|no         whether it is fetched (default yes)\n"
    "  --name NAME             your real name\n"
    "  --address ADDRESS       your e-mail address\n"
    "  --server HOST           the POP3 server      --port N      its port (default 110)\n"
    "  --user USER             the login at the server\n"
    "  --timeout SECONDS       the server's time-out, 30 to 300 (default 60)\n"
    "  --every-minutes N | --every-hours N | --daily-at HH:MM | --manual\n"
    "                          when to fetch (default every 5 minutes)\n"
    "  --at-start-up yes|no    also when the proxy starts    --on-connect yes|no   also on coming on line\n"
    "  --local-user NAME       the login your mail program uses with Varnok's local POP3 server\n"
    "  --password-stdin        read the server's password from the first line of standard input\n"
    "  --local-password-stdin  read the local password from the next line of standard input\n"
    "  --oauth PROVIDER        sign in with OAuth 2.0 instead of a password (microsoft, google or custom;\n"
    "                          custom takes --authorize-url, --token-url, --client-id, --scope, --revoke-url):\n"
    "                          prints the address to open and waits for the browser on a loopback port,\n"
    "                          which an SSH forward (ssh -L PORT:127.0.0.1:PORT) can carry\n"
    "  --kind pop3|imap        POP3 (fetched through Varnok, the default) or IMAP (filtered in place on the\n"
    "                          server: junk moves to the junk folder; port 143 unless --port; no local login)\n"
    "  --folders A,B           (IMAP) the folders watched (default INBOX)\n"
    "  --junk-folder NAME      (IMAP) where junk goes (default the server's \\Junk folder, else Junk, made when missing)\n"
    "  --judge-days N          (IMAP) also judge the mail of the last N days at the first look (default 0)\n"
    "  --sign-in               (edit) sign in again with the account's OAuth 2.0 settings\n"
    "  --password-login        (edit) sign in with a password again instead of OAuth 2.0\n"
    "\n"
    "Passwords are never taken as arguments: without --password-stdin they are asked for at the terminal.\n"
    "check asks the running proxy to fetch now; when none runs, it fetches (or, for IMAP, judges the new mail)\n"
    "once itself and says how it went.\n";

// Used by UsageOf for "status".
constexpr std::string_view kStatusUsage =
    "Usage: varnok status [--json]\n"
    "\n"
    "The local POP3 port and addresses, whether a proxy runs, each account's last fetch with its failure if it\n"
    "failed and its message count, the spam box's count and what the classifier has learned.\n";

// Shared by "block" and "unblock", because both go to RuleCommand.
constexpr std::string_view kRuleUsage =
    "Usage: varnok block|unblock [--sender ADDRESS] [--domain DOMAIN] [--subject TEXT] [--global]\n"
    "\n"
    "Adds a rule that takes mail for junk (block) or lets it through (unblock) when all the parts given match.\n"
    "A private rule is yours; --global reports it to the global list too, as the window's Global Block does.\n";

constexpr std::string_view kRulesUsage =
    "Usage: varnok rules [list] [--json]\n"
    "       varnok rules remove block|unblock ID\n"
    "\n"
    "Lists the block and unblock rules with their numbers, or removes one.\n";

constexpr std::string_view kWhiteListUsage =
    "Usage: varnok whitelist [list] [--json]\n"
    "       varnok whitelist add|remove ENTRY\n"
    "\n"
    "Mail from a sender address or a domain on the whitelist is never junk.\n";

constexpr std::string_view kMessagesUsage =
    "Usage: varnok messages list ACCOUNT [--json]\n"
    "       varnok messages list --spam [--json]\n"
    "       varnok messages show ID\n"
    "       varnok messages release ID\n"
    "       varnok messages delete ID\n"
    "\n"
    "list shows an account's inbox or the spam box; show writes a message as it was fetched; release moves a\n"
    "message out of the spam box into the inbox, adds an unblock rule for its sender and subject and teaches\n"
    "the classifier that it is good mail; delete removes a message.\n";

// The checks run in this order: missing command, global --help and --version, "help", unknown
// command, then --help anywhere. Only after that is the user's data touched.
int Run(const std::vector<std::string>& args) {
    // An empty first argument (varnok "") counts as no command at all.
    if (args.empty() || args[0].empty()) throw TUsageError("missing command");
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // "--help" and "-h" are global only as the first word; later they ask for the command's usage.
    if (command == "--help" || command == "-h") {
        std::printf("%.*s", static_cast<int>(kMainUsage.size()), kMainUsage.data());
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("varnok %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
        return kExitOk;
    }
    if (command == "help") {
        // Words after the first are ignored. "help \"\"" prints the main usage, because
        // UsageOf("") returns it.
        const std::string_view usage = rest.empty() ? kMainUsage : UsageOf(rest[0]);
        if (usage.empty()) throw TUsageError("no command \"" + rest[0] + "\"");
        std::printf("%.*s", static_cast<int>(usage.size()), usage.data());
        return kExitOk;
    }
    // UsageOf doubles as the list of known commands, so a new command needs a usage text there as
    // well as a branch below.
    if (UsageOf(command).empty()) throw TUsageError("no command \"" + command + "\"");
    // Any "--help" or "-h" among the arguments wins, even as the value of an option, for example
    // "block --subject --help".
    for (const std::string& arg : rest)
        if (arg == "--help" || arg == "-h") {
            const std::string_view usage = UsageOf(command);
            std::printf("%.*s", static_cast<int>(usage.size()), usage.data());
            return kExitOk;
        }
    // Constructed only after the help checks; its setup is deferred to the first use by a command.
    TVarnok varnok;
    if (command == "account") return AccountCommand(varnok, rest);
    if (command == "status") return StatusCommand(varnok, rest);
    if (command == "block" || command == "unblock") return RuleCommand(varnok, command, rest);
    if (command == "rules") return RulesCommand(varnok, rest);
    if (command == "whitelist") return WhiteListCommand(varnok, rest);
    // Reaching here leaves only "messages": every other name UsageOf knows has been dispatched
    // above.
    return MessagesCommand(varnok, rest);
}

}  // namespace

// Returns views of the constant texts above, which live for the whole program.
std::string_view UsageOf(std::string_view command) {
    if (command == "account") return kAccountUsage;
    if (command == "status") return kStatusUsage;
    if (command == "block" || command == "unblock") return kRuleUsage;
    if (command == "rules") return kRulesUsage;
    if (command == "whitelist") return kWhiteListUsage;
    if (command == "messages") return kMessagesUsage;
    // Only the empty name maps to the main usage; an unknown name gets an empty view, which
    // callers treat as no such command.
    if (command.empty()) return kMainUsage;
    return {};
}

}  // namespace cli

int main(int argc, char** argv) {
    // argv[0], the program's name, is skipped, so args[0] is the command word.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return cli::Run(args);
    } catch (const cli::TUsageError& error) {
        // The usage shown is the command's own when args[0] names one. For "help nosuch", an
        // unknown command or no arguments, it falls back to the main usage.
        const std::string_view usage = args.empty() ? std::string_view() : cli::UsageOf(args[0]);
        const std::string_view shown = usage.empty() ? cli::UsageOf("") : usage;
        std::fprintf(stderr, "varnok: %s\n\n%.*s", error.what(), static_cast<int>(shown.size()), shown.data());
        return cli::kExitUsage;
    } catch (const cli::TFailure& error) {
        std::fprintf(stderr, "varnok: %s\n", error.what());
        return cli::kExitFailure;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnok: %s\n", error.what());
        return cli::kExitFailure;
    }
}
