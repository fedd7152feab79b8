// varnok-listctl: the operator's command for the global list: look at entries and reporters, delist an
// entry, mark one as carrying a virus, keep the never-list. It works on the store that the service uses;
// every running node sees its changes within seconds.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "listd/ListStore.h"
#include "listd/Options.h"
#include "platform/Text.h"

namespace {

using namespace listd;

constexpr const char* kUsage =
    "usage: varnok-listctl [--store FILE|postgresql://...] COMMAND\n"
    "  list [--listed] [--limit N]            entries, the most blocked first, with their report counts\n"
    "  search TEXT [--listed] [--limit N]     entries whose sender, domain or subject holds TEXT\n"
    "  delist ENTRY                           forget the entry's reports and virus mark\n"
    "  virus [--clear] ENTRY                  mark the entry as carrying a virus (or take the mark away)\n"
    "  never-list [add|remove VALUE]          show, or change, the addresses and domains never listed\n"
    "  reporters [--limit N]                  reporters with their report counts, the busiest first\n"
    "ENTRY is an ID from list or search, or a kind and its values: sender ADDRESS, domain DOMAIN,\n"
    "subject TEXT, sender+subject ADDRESS TEXT, domain+subject DOMAIN TEXT.\n";
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1'000'000'000;
// An operator's view of what listed means before any service started on the store.
constexpr int64_t kDefaultMinNetworks = 3;

// A value as one column of a line: bytes that would break the line or the columns as \xNN.
std::string Shown(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "-" : out;
}

std::string Time(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

class TCommand {
public:
    TCommand(std::vector<std::string> args, TListStore& store) : FArgs(std::move(args)), FStore(store) {
        FMinNetworks = FStore.MinNetworks().value_or(kDefaultMinNetworks);
    }

    // The exit status: 0 done, 1 the store said no (no such entry), 2 a command that the usage does not allow.
    int Run() {
        if (FArgs.empty()) return Usage();
        std::string command = Take();
        if (command == "list" || command == "search") return ListEntries(command == "search");
        if (command == "delist") return Delist();
        if (command == "virus") return Virus();
        if (command == "never-list") return NeverList();
        if (command == "reporters") return Reporters();
        return Usage();
    }

private:
    static int Usage() {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::string Take() {
        std::string arg = FArgs.front();
        FArgs.erase(FArgs.begin());
        return arg;
    }

    // Reads --listed and --limit N; false on anything else.
    bool ListingOptions(TEntryFilter& filter) {
        while (!FArgs.empty()) {
            std::string option = Take();
            if (option == "--listed") {
                filter.ListedOnly = true;
            } else if (option == "--limit" && !FArgs.empty()) {
                std::optional<int64_t> limit = ParseCount(Take(), kMaxLimit);
                if (!limit) return false;
                filter.Limit = *limit;
            } else {
                return false;
            }
        }
        return true;
    }

    int ListEntries(bool search) {
        TEntryFilter filter;
        filter.Limit = kDefaultLimit;
        filter.MinNetworks = FMinNetworks;
        if (search) {
            if (FArgs.empty()) return Usage();
            filter.Text = platform::UpperAscii(Take());
        }
        if (!ListingOptions(filter)) return Usage();
        std::printf("ID\tKIND\tBLOCKS\tUNBLOCKS\tLISTED\tVIRUS\tSENDER\tDOMAIN\tSUBJECT\n");
        for (const TEntryRecord& entry : FStore.Entries(filter))
            std::printf("%lld\t%s\t%lld\t%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(entry.Id),
                        KindName(entry.Key.Kind), static_cast<long long>(entry.State.Blocks),
                        static_cast<long long>(entry.State.Unblocks),
                        IsListed(entry.State, FMinNetworks) ? "yes" : "no", entry.State.Virus ? "yes" : "no",
                        Shown(entry.Key.Sender).c_str(), Shown(entry.Key.Domain).c_str(),
                        Shown(entry.Key.Subject).c_str());
        return 0;
    }

    // An entry named by its ID or by its kind and values; nothing (and the usage shown) when the arguments
    // name none.
    std::optional<TEntryKey> EntryArgument(std::optional<int64_t>& id) {
        if (FArgs.size() == 1) {
            id = ParseCount(FArgs.front(), INT64_MAX);
            if (!id) return std::nullopt;
            std::optional<TEntryRecord> entry = FStore.Find(*id);
            if (!entry) return std::nullopt;
            return entry->Key;
        }
        std::optional<TKind> kind = KindFromName(FArgs.empty() ? "" : FArgs.front());
        std::size_t values = kind && (*kind == kSenderSubject || *kind == kDomainSubject) ? 2 : 1;
        if (!kind || FArgs.size() != values + 1) return std::nullopt;
        const std::string& first = FArgs[1];
        const std::string& subject = FArgs.back();
        return TEntryKey::Make(*kind, first, first, subject);
    }

    int Delist() {
        std::optional<int64_t> id;
        std::optional<TEntryKey> key = EntryArgument(id);
        if (!key) return NoSuchEntry();
        std::optional<TEntryRecord> entry = FStore.Find(*key);
        if (!entry || !FStore.Delist(entry->Id)) return NoSuchEntry();
        std::printf("delisted %lld\n", static_cast<long long>(entry->Id));
        return 0;
    }

    int Virus() {
        bool clear = !FArgs.empty() && FArgs.front() == "--clear";
        if (clear) Take();
        std::optional<int64_t> id;
        std::optional<TEntryKey> key = EntryArgument(id);
        if (!key) return NoSuchEntry();
        if (CheckEntry(*key) != TEntryFault::None) {
            std::fputs(
                "varnok-listctl: that entry could never be reported: its address, domain or subject "
                "is not valid\n",
                stderr);
            return 1;
        }
        FStore.SetVirus(*key, !clear);
        std::printf("%s %lld\n", clear ? "cleared" : "marked", static_cast<long long>(FStore.Find(*key)->Id));
        return 0;
    }

    int NeverList() {
        if (FArgs.empty()) {
            for (const std::string& value : FStore.NeverList()) std::printf("%s\n", Shown(value).c_str());
            return 0;
        }
        std::string action = Take();
        if ((action != "add" && action != "remove") || FArgs.size() != 1) return Usage();
        std::string value = platform::UpperAscii(Take());
        if (!IsPlainAddress(value) && !IsDomainName(value)) {
            std::fputs("varnok-listctl: the never-list holds plain addresses and domain names\n", stderr);
            return 2;
        }
        bool changed = FStore.SetNeverListed(value, action == "add");
        std::printf("%s %s\n", changed ? (action == "add" ? "added" : "removed") : "unchanged", value.c_str());
        return 0;
    }

    int Reporters() {
        int64_t limit = kDefaultLimit;
        if (FArgs.size() == 2 && FArgs[0] == "--limit") {
            std::optional<int64_t> given = ParseCount(FArgs[1], kMaxLimit);
            if (!given) return Usage();
            limit = *given;
        } else if (!FArgs.empty()) {
            return Usage();
        }
        std::printf("REPORTER\tNETWORKS\tBLOCKS\tUNBLOCKS\tLAST REPORT\n");
        for (const TReporterRecord& r : FStore.Reporters(limit))
            std::printf("%s\t%lld\t%lld\t%lld\t%s\n", Shown(r.Reporter).c_str(), static_cast<long long>(r.Networks),
                        static_cast<long long>(r.Blocks), static_cast<long long>(r.Unblocks),
                        Time(r.LastReport).c_str());
        return 0;
    }

    static int NoSuchEntry() {
        std::fputs("varnok-listctl: no such entry\n", stderr);
        return 1;
    }

    std::vector<std::string> FArgs;
    TListStore& FStore;
    int64_t FMinNetworks = kDefaultMinNetworks;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string store = DefaultStore();
    if (args.size() >= 2 && args[0] == "--store") {
        store = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    try {
        TListStore list(OpenConnection(store));
        list.CreateSchema();
        return TCommand(std::move(args), list).Run();
    } catch (const TStoreError& error) {
        std::fprintf(stderr, "varnok-listctl: %s\n", error.what());
        return 1;
    }
}
