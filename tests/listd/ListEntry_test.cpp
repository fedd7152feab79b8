// Entries as the list keeps them: how rule kinds fold, which values may be listed, and how a check matches
// the listed entries in memory (TListIndex) as the engine's own rule test matches its rules.

#include "listd/ListEntry.h"

#include <gtest/gtest.h>

#include "listd/ListIndex.h"

namespace {

using namespace listd;

// The codes act as bit sets of sender (1), domain (2) and subject (4). When sender and domain are
// both set the sender wins, so 3 folds to kSender and 7 to kSenderSubject. The codes outside 1 to
// 7 tried here, 0, -1, 8 and 65, fold to nothing.
TEST(ListEntryTest, CodesFoldAsTheEngineFoldsThem) {
    struct TCase {
        int64_t Code;
        std::optional<TKind> Kind;
    } cases[] = {{0, std::nullopt}, {1, kSender},        {2, kDomain},        {3, kSender},
                 {4, kSubject},     {5, kSenderSubject}, {6, kDomainSubject}, {7, kSenderSubject},
                 {8, std::nullopt}, {-1, std::nullopt},  {65, std::nullopt}};
    for (const TCase& c : cases) EXPECT_EQ(FoldKind(c.Code), c.Kind) << c.Code;
    // A folded sender entry keeps no domain; values are upper-cased a to z only.
    TEntryKey key = TEntryKey::Make(kSender, "Joe@Example.com", "example.com", "Caf\xE9 hello");
    // Make keeps only the values its kind names, so the domain and subject given to a sender entry
    // are dropped rather than stored.
    EXPECT_EQ(key, (TEntryKey{kSender, "JOE@EXAMPLE.COM", "", ""}));
    // The byte above 127 passes through unchanged while the plain letters are upper-cased.
    EXPECT_EQ(TEntryKey::Make(kDomainSubject, "x@y.z", "y.Z", "caf\xE9").Subject, "CAF\xE9");
}

// Each value is tried both as an address and as a domain name, and none here passes both. Rejected
// forms include quoting, angle brackets, spaces, IP literals, single-label domains, empty labels,
// a hyphen at either end of a label, a trailing dot and non-ASCII bytes. The dotted local part
// full of punctuation shows how much an address may hold.
TEST(ListEntryTest, OnlyPlainAddressesAndDomainNamesCanBeListed) {
    struct TCase {
        const char* Value;
        bool Address, Domain;
    } cases[] = {
        {"JOE@EXAMPLE.COM", true, false},
        {"J.O+E_1!#$%&'*/=?^`{|}~-@MAIL.EXAMPLE.CO.UK", true, false},
        {"EXAMPLE.COM", false, true},
        {"XN--BCHER-KVA.EXAMPLE", false, true},
        {"", false, false},
        {"JOE", false, false},
        {"JOE@", false, false},
        {"@EXAMPLE.COM", false, false},
        {"JOE@@EXAMPLE.COM", false, false},
        {"JOE@EXAMPLE@COM.ORG", false, false},
        {".JOE@EXAMPLE.COM", false, false},
        {"JOE.@EXAMPLE.COM", false, false},
        {"JO..E@EXAMPLE.COM", false, false},
        {"\"JOE\"@EXAMPLE.COM", false, false},
        {"JOE DOE@EXAMPLE.COM", false, false},
        {"<JOE@EXAMPLE.COM>", false, false},
        {"JOE@LOCALHOST", false, false},
        {"JOE@[192.0.2.1]", false, false},
        {"JOE@192.0.2.1", false, false},
        {"JOE@-EXAMPLE.COM", false, false},
        {"JOE@EXAMPLE-.COM", false, false},
        {"JOE@EXAMPLE..COM", false, false},
        {"JOE@EXAMPLE.COM.", false, false},
        {"JOE@EXAMPLE.C\xC3\xB6M", false, false},
        {"LOCALHOST", false, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(IsPlainAddress(c.Value), c.Address) << c.Value;
        EXPECT_EQ(IsDomainName(c.Value), c.Domain) << c.Value;
    }
    // These two lengths sit one past the limits the checks keep: 65 characters for a local part
    // and 64 for a domain label are refused.
    EXPECT_FALSE(IsPlainAddress(std::string(65, 'A') + "@EXAMPLE.COM")) << "a local part of 65";
    EXPECT_FALSE(IsDomainName(std::string(64, 'A') + ".COM")) << "a label of 64";
    // The explicit length 16 keeps the embedded NUL; built from the bare literal, the string would
    // end at "JOE".
    EXPECT_FALSE(IsPlainAddress(std::string("JOE\0@EXAMPLE.COM", 16)));

    EXPECT_EQ(CheckEntry({kSender, "NOT AN ADDRESS", "", ""}), TEntryFault::InvalidAddress);
    // A domain that is not a domain name is reported as InvalidAddress too; there is no separate
    // fault for it.
    EXPECT_EQ(CheckEntry({kDomainSubject, "", "NO DOMAIN", "HI"}), TEntryFault::InvalidAddress);
    // Both subject kinds need a non-empty subject; a sender alone does not make a sender-subject
    // entry valid.
    EXPECT_EQ(CheckEntry({kSubject, "", "", ""}), TEntryFault::NoSubject);
    EXPECT_EQ(CheckEntry({kSenderSubject, "A@B.CD", "", ""}), TEntryFault::NoSubject);
    // Subject bytes are not checked, so an embedded NUL (kept by the length 10) is accepted.
    EXPECT_EQ(CheckEntry({kSubject, "", "", std::string("NUL\0INSIDE", 10)}), TEntryFault::None);
}

// The key goes through Make, so values are folded as the list stores them. The state is three
// blocks and no unblocks, which the indexes below count as listed unless virus changes the
// verdict.
TEntryRecord Listed(TKind kind, const char* sender, const char* domain, const char* subject, bool virus = false) {
    return {0, TEntryKey::Make(kind, sender, domain, subject), {3, 0, virus}, 1};
}

TEST(ListIndexTest, EachKindMatchesTheFactsItNamesAndNothingElse) {
    TListIndex index(3);
    // One Apply call takes the whole batch; the checks below pass the sender, the domain and the
    // subject as separate facts.
    index.Apply({Listed(kSender, "spam@bad.example", "", ""), Listed(kDomain, "", "bulk.example", ""),
                 Listed(kSubject, "", "", "Buy now"), Listed(kSenderSubject, "joe@ok.example", "", "Hello"),
                 Listed(kDomainSubject, "", "news.example", "Offer")});
    struct TCase {
        const char* Label;
        const char *Sender, *Domain, *Subject;
        TVerdict Verdict;
    } cases[] = {
        {"sender, any letter case", "SPAM@Bad.Example", "bad.example", "whatever", TVerdict::Block},
        {"another sender of that domain", "ham@bad.example", "bad.example", "whatever", TVerdict::Ok},
        {"domain", "x@bulk.example", "BULK.example", "", TVerdict::Block},
        {"a sub-domain is another domain", "x@a.bulk.example", "a.bulk.example", "", TVerdict::Ok},
        {"subject, whole", "x@y.example", "y.example", "buy now", TVerdict::Block},
        {"a subject that holds it is another", "x@y.example", "y.example", "buy now!", TVerdict::Ok},
        {"sender and subject", "joe@ok.example", "ok.example", "hello", TVerdict::Block},
        {"the sender alone", "joe@ok.example", "ok.example", "other", TVerdict::Ok},
        {"the subject alone", "ann@ok.example", "ok.example", "hello", TVerdict::Ok},
        {"domain and subject", "a@news.example", "news.example", "OFFER", TVerdict::Block},
        {"the domain alone", "a@news.example", "news.example", "other", TVerdict::Ok},
        {"nothing", "", "", "", TVerdict::Ok},
    };
    // Matching ignores letter case but is otherwise exact: a sub-domain, a longer subject or
    // another sender at the same domain misses. A pair kind needs both of its facts to match.
    for (const TCase& c : cases) EXPECT_EQ(index.Check(c.Sender, c.Domain, c.Subject), c.Verdict) << c.Label;

    // The virus mark wins over another matching entry; an entry that is no longer listed goes.
    index.Apply({Listed(kSubject, "", "", "Hello", true)});
    // Joe's message now matches both the sender-subject entry and the virus-marked subject entry,
    // and Virus is returned over Block.
    EXPECT_EQ(index.Check("joe@ok.example", "ok.example", "hello"), TVerdict::Virus);
    TEntryRecord gone = Listed(kSender, "spam@bad.example", "", "");
    // As many unblocks as blocks means not listed, so this Apply removes the entry rather than
    // storing it.
    gone.State = {3, 3, false};
    index.Apply({gone});
    EXPECT_EQ(index.Check("spam@bad.example", "bad.example", "x"), TVerdict::Ok);
    // The five first entries plus the virus subject entry, less the removed sender entry: 5 + 1 -
    // 1 = 5.
    EXPECT_EQ(index.Size(), 5u);
}

// Many entries come and go, as a list that an operator trims: the table grows, runs of slots shift as entries
// leave, the arena drops the keys that left; every entry that stays still answers, and none that left does.
TEST(ListIndexTest, EntriesThatComeAndGoInBulkAnswerExactly) {
    TListIndex index(1);
    constexpr int kEntries = 60'000;
    // The senders share 97 domains, so many entries differ only in the local part.
    auto sender = [](int i) { return "s" + std::to_string(i) + "@d" + std::to_string(i % 97) + ".example"; };
    // Subjects run from 0 to 299 repeated letters plus the number, so keys of very different sizes
    // sit side by side.
    auto subject = [](int i) { return std::string(i % 300, 'x') + std::to_string(i); };
    std::vector<TEntryRecord> entries;
    for (int i = 0; i < kEntries; ++i) {
        // Odd numbers are sender entries, for which Make drops the subject; even numbers are
        // sender-subject entries.
        entries.push_back(Listed(i % 2 ? kSender : kSenderSubject, sender(i).c_str(), "", subject(i).c_str()));
        entries.back().State.Virus = i % 7 == 0;
    }
    index.Apply(entries);
    EXPECT_EQ(index.Size(), static_cast<std::size_t>(kEntries));
    // Nine in ten leave.
    std::vector<TEntryRecord> leaving;
    for (int i = 0; i < kEntries; ++i) {
        if (i % 10 == 0) continue;
        leaving.push_back(entries[i]);
        // One block against one unblock is not listed, so each of these leaves the index.
        leaving.back().State = {1, 1, false};
    }
    index.Apply(leaving);
    // 60,000 entries less the 54,000 that left gives 6,000.
    EXPECT_EQ(index.Size(), static_cast<std::size_t>(kEntries / 10));
    int wrong = 0;
    for (int i = 0; i < kEntries; ++i) {
        // Entries that left must answer Ok. Of those that stayed, numbers divisible by 7 carry the
        // virus mark, e.g. 70 answers Virus and 10 answers Block.
        TVerdict expected = i % 10 != 0 ? TVerdict::Ok : i % 7 == 0 ? TVerdict::Virus : TVerdict::Block;
        // The domain is left empty because neither kind listed here looks at it. Mismatches are
        // summed into one count so 120,000 checks give one assertion.
        wrong += index.Check(sender(i), "", subject(i)) != expected;
        // The other kind of the same values was never listed.
        wrong += i % 10 == 0 && i % 2 == 0 && index.Check(sender(i), "", "other") != TVerdict::Ok;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ListIndexTest, NeverListedAddressesAndDomainsAreNeitherMatchedNorReported) {
    TListIndex index(1);
    index.Apply({Listed(kSender, "boss@corp.example", "", ""), Listed(kDomain, "", "mail.corp.example", ""),
                 Listed(kSender, "joe@other.example", "", ""), Listed(kSubject, "", "", "Minutes")});
    // Never-list names are given upper-cased as the keys are stored. A domain covers its own
    // addresses and its sub-domains; an address covers only itself.
    index.SetNeverList({"CORP.EXAMPLE", "JOE@OTHER.EXAMPLE"});
    EXPECT_EQ(index.Check("boss@corp.example", "corp.example", "x"), TVerdict::Ok);
    EXPECT_EQ(index.Check("a@mail.corp.example", "mail.corp.example", "x"), TVerdict::Ok) << "a parent domain";
    EXPECT_EQ(index.Check("joe@other.example", "other.example", "x"), TVerdict::Ok);
    // A subject entry names no sender: it matches whoever sends it.
    EXPECT_EQ(index.Check("boss@corp.example", "corp.example", "minutes"), TVerdict::Block);

    // NamesNeverListed looks at the sender or domain a key names, whatever its kind: an address
    // inside a never-listed domain, a sub-domain and a listed address with a subject are all
    // covered.
    EXPECT_TRUE(index.NamesNeverListed({kSender, "ANN@CORP.EXAMPLE", "", ""}));
    EXPECT_TRUE(index.NamesNeverListed({kDomainSubject, "", "X.CORP.EXAMPLE", "HI"}));
    EXPECT_TRUE(index.NamesNeverListed({kSenderSubject, "JOE@OTHER.EXAMPLE", "", "HI"}));
    EXPECT_FALSE(index.NamesNeverListed({kSender, "ANN@OTHER.EXAMPLE", "", ""}));
    // A domain is covered only at a label boundary: NOTCORP.EXAMPLE does not fall under
    // CORP.EXAMPLE.
    EXPECT_FALSE(index.NamesNeverListed({kSender, "ANN@NOTCORP.EXAMPLE", "", ""}));
    // A subject key names no sender or domain, so its text is never compared with the never-list.
    EXPECT_FALSE(index.NamesNeverListed({kSubject, "", "", "CORP.EXAMPLE"}));
    // An empty list lifts every exclusion and the boss's sender entry answers again.
    index.SetNeverList({});
    EXPECT_EQ(index.Check("boss@corp.example", "corp.example", "x"), TVerdict::Block);
}

}  // namespace
