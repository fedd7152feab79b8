// The cost of judging hostile mail through the engine library, loaded by file name as the proxy loads it, with a
// classifier that has learned both kinds of mail, so that every message is taken apart. One benchmark per family
// of crafted message, beside a plain and an ordinary HTML message of 512 KiB:
//   Judge/<family>  CheckMessage of a message the classifier is sure of (its sender is one it learned as junk):
//                   the taking apart and the scoring.
//   Learn/<family>  LearnMessage of it: what CheckMessage adds when the classifier is unsure of a message and
//                   learns it as judged.
// Each iteration has a message of its own (its Message-ID differs), as a fetch would. Goal: both together within
// 100 ms of CPU for every family.
//
// Run: build/bin/hostile_mail_bench (it makes its own user, settings and tables under $TMPDIR).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"
#include "platform/Network.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "shared/FirstStart.h"

namespace {

constexpr std::size_t kKiB = 1024;

// `piece` again and again, up to `size` octets.
std::string Repeated(std::string_view piece, std::size_t size) {
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) text += piece;
    return text;
}

// About `size` octets of running text, ten words to a line: `words` words of a vocabulary of 5,000 that start at
// `first`, the mix set by `seed`.
std::string Words(std::size_t size, unsigned seed = 1, unsigned first = 0, unsigned words = 5000) {
    std::string text;
    unsigned state = seed * 2654435761u + 1;
    for (int word = 0; text.size() < size; ++word) {
        state = state * 1103515245u + 12345u;
        text += "word" + std::to_string(first + (state >> 8) % words) + (word % 10 == 9 ? "\r\n" : " ");
    }
    return text;
}

// The sender and subject of every crafted message: the classifier learned junk from this sender, so that it has
// a clue to score each family by.
constexpr std::string_view kJunkSender = "From: Sender <sender@mail.example>\r\nSubject: Crafted\r\n";

// A message of one part of `type`; `header` adds fields (each ended with CR LF) to the message's header.
std::string Mail(std::string_view type, std::string_view body, std::string_view header = "",
                 std::string_view sender = kJunkSender) {
    return std::string(sender) + "To: me@example.org\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(type) +
           "\r\n" + std::string(header) + "\r\n" + std::string(body);
}

std::string Html(std::string_view body) { return Mail("text/html; charset=utf-8", body); }

// An HTML newsletter as mail programs write it: a style sheet, tables, links, images, entities and comments.
std::string OrdinaryHtml(std::size_t size) {
    std::string html =
        "<html><head><style type=\"text/css\"><!-- p { margin: 0 } .x { color: #333 } --></style>"
        "</head><body><table width=\"600\" cellpadding=\"0\">\r\n";
    for (int i = 0; html.size() < size; ++i) {
        const std::string n = std::to_string(i % 300);
        html += "<tr><td class=\"x\" style=\"padding: 4px\"><p>" + Words(300, i + 7) +
                "&nbsp;&amp; more</p><a href=\"https://news" + n + ".example/item?id=" + n +
                "\" target=\"_blank\">Read more</a> <img src=\"http://img.example/" + n +
                ".png\" alt=\"\" width=\"1\" height=\"1\"><!-- item " + n + " --></td></tr>\r\n";
    }
    return Html(html + "</table></body></html>\r\n");
}

std::string ManyLinks(std::size_t size) {
    std::string html;
    for (int i = 0; html.size() < size; ++i)
        html += "<a href=\"http://host" + std::to_string(i) + ".example/p\">offer" + std::to_string(i) + "</a>\r\n";
    return Html(html);
}

std::string Base64Text(std::size_t size) {
    return Mail("text/plain; charset=utf-8",
                Repeated("Y2hlYXAgcGlsbHMgdmlhZ3JhIG9mZmVyIGxpbWl0ZWQgd2lubmVyIGNhc2lubw==\r\n", size),
                "Content-Transfer-Encoding: base64\r\n");
}

// Multiparts nested one in another over half the size, the innermost text holding lines that begin as a
// boundary does: each such line is compared with every boundary around it.
std::string DeepMultiparts(std::size_t size) {
    std::string mail = std::string(kJunkSender) + "MIME-Version: 1.0\r\n";
    for (int i = 0; mail.size() < size / 2; ++i)
        mail += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    return mail + "Content-Type: text/plain\r\n\r\n" + Repeated("--x\r\n", size / 2);
}

std::string ManyParts(std::size_t size) {
    return Mail(
        "multipart/mixed; boundary=b",
        Repeated("--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nshort part\r\n", size) + "--b--\r\n");
}

// A header of nothing but From and Subject fields, then a short text.
std::string HeaderFlood(std::size_t size) { return Repeated(kJunkSender, size) + "\r\ncheap pills\r\n"; }

// Groups inside groups in an address field (a group may hold no group: a parser that follows them recurses).
std::string NestedGroups(std::size_t size) {
    return std::string(kJunkSender) + "To: " + Repeated("g:", size) + "a@b.example;\r\n\r\ncheap pills\r\n";
}

// Words that never come again: as many tokens as a message may give.
std::string DistinctWords(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "w" + std::to_string(i) + (i % 10 == 9 ? "\r\n" : " ");
    return Mail("text/plain", text);
}

// Messages inside messages, each with a header of one field.
std::string NestedMessages(std::size_t size) {
    return Mail("message/rfc822", Repeated("Content-Type: message/rfc822\r\n\r\n", size));
}

std::string Attachment(std::size_t size) {
    return Mail("multipart/mixed; boundary=b",
                "--b\r\nContent-Type: text/plain\r\n\r\n" + Words(4 * kKiB) +
                    "\r\n--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                    Repeated("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n", size) +
                    "--b--\r\n");
}

struct TFamily {
    const char* Name;
    std::function<std::string()> Make;
};

const std::vector<TFamily>& Families() {
    static const std::vector<TFamily> families = {
        {"Plain512KiB", [] { return Mail("text/plain; charset=utf-8", Words(512 * kKiB)); }},
        {"OrdinaryHtml512KiB", [] { return OrdinaryHtml(512 * kKiB); }},
        {"ImgRepeatedSrc100KiB", [] { return Html("<img " + Repeated("src=", 100 * kKiB) + ">"); }},
        {"ARepeatedHref100KiB", [] { return Html("<a " + Repeated("href=", 100 * kKiB) + ">"); }},
        {"ARepeatedHref512KiB", [] { return Html("<a " + Repeated("href=", 512 * kKiB) + ">"); }},
        {"RepeatedScript512KiB", [] { return Html(Repeated("<script></script>", 512 * kKiB)); }},
        {"RepeatedStyle512KiB", [] { return Html(Repeated("<style></style>", 512 * kKiB)); }},
        {"AttributeThatNeverEnds512KiB", [] { return Html("<a title=\"" + Repeated("x href=y ", 512 * kKiB)); }},
        {"DeepTags512KiB", [] { return Html(Repeated("<div><span>", 512 * kKiB) + "cheap pills"); }},
        {"OpenComment512KiB", [] { return Html("<!-- " + Words(512 * kKiB)); }},
        {"ManyOpenComments512KiB", [] { return Html(Repeated("<!--", 512 * kKiB)); }},
        {"EntitiesWithoutSemicolon512KiB", [] { return Html(Repeated("&", 512 * kKiB)); }},
        {"LongWord512KiB", [] { return Mail("text/plain", std::string(512 * kKiB, 'a')); }},
        {"BlankLines1MiB", [] { return Mail("text/plain", std::string(1024 * kKiB, '\n')); }},
        {"DistinctWords512KiB", [] { return DistinctWords(512 * kKiB); }},
        {"ManyLinks512KiB", [] { return ManyLinks(512 * kKiB); }},
        {"Base64Text1MiB", [] { return Base64Text(1024 * kKiB); }},
        {"DeepMultiparts512KiB", [] { return DeepMultiparts(512 * kKiB); }},
        {"ManyParts512KiB", [] { return ManyParts(512 * kKiB); }},
        {"HeaderFlood512KiB", [] { return HeaderFlood(512 * kKiB); }},
        {"NestedAddressGroups512KiB", [] { return NestedGroups(512 * kKiB); }},
        {"NestedMessages512KiB", [] { return NestedMessages(512 * kKiB); }},
        {"Attachment32MiB", [] { return Attachment(32 * 1024 * kKiB); }},
    };
    return families;
}

// A private user whose engine has learned 200 junk messages from the crafted messages' sender and 200 good ones
// from another, of words that overlap in part.
class TTrainedEngine {
public:
    TTrainedEngine() {
        std::string root = (std::filesystem::temp_directory_path() / "varnok-hostile-XXXXXX").string();
        if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        FRoot = root;
        setenv("HOME", root.c_str(), 1);
        setenv("VARNOK_REGISTRY_DIR", (root + "/registry").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv(platform::kConnectionStateVariable, "offline", 1);
        const std::string dataDir = root + "/filter/";
        std::filesystem::create_directories(dataDir);
        shared::SetUpSettingsAndTables(root + "/program/");
        shared::CreateFilterTables(dataDir);
        platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", dataDir);
        FLibrary = platform::TLibrary::Load(platform::ExecutableDir() + kEngineFileName);
        if (FLibrary == nullptr || !FLibrary->Bind("CheckMessage", FCheckMessage) ||
            !FLibrary->Bind("LearnMessage", FLearnMessage))
            throw std::runtime_error("the engine does not load");
        for (unsigned i = 0; i < 400; ++i) {
            const bool junk = i % 2 != 0;
            const std::string message =
                junk ? Mail("text/plain", Words(8 * kKiB, i, 0, 3000))
                     : Mail("text/plain", Words(8 * kKiB, i, 2000, 3000), "", "From: Friend <friend@home.example>\r\n");
            if (!Learn(message, junk)) throw std::runtime_error("the engine does not learn");
        }
    }
    ~TTrainedEngine() {
        FLibrary.reset();
        std::error_code ignored;
        std::filesystem::remove_all(FRoot, ignored);
    }

    // CheckMessage of `message` from a stranger; the score it gives (-1 when the classifier did not judge).
    int32_t Judge(const std::string& message) const {
        platform::TShortString sender("stranger@nowhere.example"), from, domain("nowhere.example"), subject("Crafted"),
            recipient;
        int32_t score = -1, reason = 0;
        FCheckMessage(sender.Data(), from.Data(), domain.Data(), subject.Data(), recipient.Data(), message.data(),
                      static_cast<int32_t>(message.size()), &score, &reason);
        return score;
    }

    // LearnMessage of `message`; false when the store failed.
    bool Learn(const std::string& message, bool junk) const {
        return FLearnMessage(message.data(), static_cast<int32_t>(message.size()), junk) != 0;
    }

private:
    std::string FRoot;
    std::unique_ptr<platform::TLibrary> FLibrary;
    TCheckMessageProc FCheckMessage = nullptr;
    TLearnMessageProc FLearnMessage = nullptr;
};

TTrainedEngine& Engine() {
    static TTrainedEngine engine;
    return engine;
}

// Judges (or, with `learn`, learns as junk) a message of `family` each iteration, each with a Message-ID of its
// own: the classifier remembers what it learned by the whole text, and a fetch meets a new message each time.
void TimeFamily(benchmark::State& state, const TFamily& family, bool learn) {
    const std::string body = family.Make();
    const TTrainedEngine& engine = Engine();
    int32_t score = -1;
    bool learned = true;
    for (int sequence = 0; auto _ : state) {
        state.PauseTiming();
        const std::string message = "Message-ID: <" + std::to_string(sequence++) + "@bench.example>\r\n" + body;
        state.ResumeTiming();
        if (learn)
            learned = engine.Learn(message, true) && learned;
        else
            score = engine.Judge(message);
    }
    if (!learned) state.SkipWithError("the store failed");
    if (!learn) state.counters["score"] = score;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (bool learn : {false, true})
        for (const TFamily& family : Families())
            benchmark::RegisterBenchmark((std::string(learn ? "Learn/" : "Judge/") + family.Name).c_str(), TimeFamily,
                                         family, learn)
                ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
