#include "mainwindow/MessageText.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <charconv>

#include "engine/VarnokEngineApi.h"
#include "platform/Text.h"

namespace mainwindow {

namespace {

constexpr std::string_view kBoundaryKey = "boundary=\"";
constexpr std::string_view kMarkerPrefix = "--";
constexpr const char* kReplyDateFormat = "ddd, dd MMM yyyy HH:mm:ss";

std::string Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The lines joined as a list of lines gives them back as one text: each ended by CR LF.
std::string JoinLines(const std::vector<std::string>& lines, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) text.append(lines[i]).append("\r\n");
    return text;
}

// The body of one part: its first line (the rest of the marker's line), its own header lines and the empty
// line after them left out. A part without an empty line has no body.
std::string PartBody(std::string_view part) {
    std::vector<std::string> lines = platform::SplitLines(part);
    std::size_t i = 1;
    while (i < lines.size() && !lines[i].empty()) ++i;
    return JoinLines(lines, i + 1);
}

// Finds a marker in a text in time that follows their lengths, however the marker repeats itself
// (Knuth-Morris-Pratt): a plain search for a marker of many dashes in a text of many dashes costs the product
// of their lengths.
class TMarkerSearch {
public:
    explicit TMarkerSearch(std::string_view marker) : FMarker(marker), FFallback(marker.size() + 1, 0) {
        // FFallback[i]: the length of the longest proper prefix of the marker's first i octets that also ends them.
        for (std::size_t i = 2, matched = 0; i <= FMarker.size(); ++i) {
            while (matched > 0 && FMarker[i - 1] != FMarker[matched]) matched = FFallback[matched];
            if (FMarker[i - 1] == FMarker[matched]) ++matched;
            FFallback[i] = matched;
        }
    }

    // Where the marker first stands in `text` at or after `from`; npos when nowhere.
    std::size_t Find(std::string_view text, std::size_t from) const {
        if (FMarker.empty()) return from <= text.size() ? from : std::string_view::npos;
        for (std::size_t i = from, matched = 0; i < text.size(); ++i) {
            while (matched > 0 && text[i] != FMarker[matched]) matched = FFallback[matched];
            if (text[i] == FMarker[matched]) ++matched;
            if (matched == FMarker.size()) return i + 1 - matched;
        }
        return std::string_view::npos;
    }

private:
    std::string_view FMarker;
    std::vector<std::size_t> FFallback;
};

// The texts of the message details' verdict.
constexpr const char* kJunkVerdict = "Junk: ";
constexpr const char* kGoodVerdict = "Good: ";
constexpr const char* kNoReasonRecorded = "No reason recorded";
constexpr const char* kNothingMatched = "no rule matched";
constexpr const char* kClassifierScore = "classifier, score ";
// After the reason of a rule or a list, when the classifier judged too (an unblock rule overrode its verdict,
// or the user moved the message since).
constexpr const char* kAlsoClassifierScore = ", classifier score ";
// After the classifier's own doubt: the score it gave.
constexpr const char* kUnsureScore = ", score ";
// After the learning classifier's reason, what it has learned by now: "3 junk and 5 good lessons so far".
constexpr const char* kLessonsSoFar = ": %1 junk and %2 good lessons so far";

struct TReasonText {
    int32_t Reason;
    bool Junk;
    const char* Text;
};
// What the engine's reasons say; a judgement of the classifier (vrClassifier, or vrNone with a score) is told
// by its score.
constexpr TReasonText kReasonTexts[] = {
    {vrNone, false, kNothingMatched},       {vrWhitelist, false, "your whitelist"},
    {vrBlockRule, true, "your block rule"}, {vrGlobalList, true, "the global list"},
    {vrClassifier, true, "classifier"},     {vrUnblockRule, false, "your unblock rule"},
    {vrUnsure, false, "classifier unsure"}, {vrLearning, false, "classifier still learning"},
};

// A score in thousandths as a percentage with one decimal: 973 gives "97.3%".
std::string ScorePercent(int32_t score) { return std::to_string(score / 10) + "." + std::to_string(score % 10) + "%"; }

int Sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int64_t ReadSize(const std::string& text) {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

QDateTime ReadListDate(const std::string& text) {
    return QDateTime::fromString(QString::fromStdString(text), kListDateFormat);
}

}  // namespace

TMessagePreview PreviewMessage(std::string_view data) {
    TMessagePreview preview;
    std::vector<std::string> lines = platform::SplitLines(data);
    std::string marker;
    bool haveMarker = false;
    // The header: every line up to the first empty one. The scan moves an index instead of removing lines, so
    // that a header of many thousand lines costs no more than reading it.
    std::size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(kToPrefix)) {
            std::string to = Trim(std::string_view(line).substr(3));
            StripAddressBrackets(to);
            preview.To = std::string(kToPrefix) + to;
        }
        if (line.find(kSubjectPrefix) != std::string::npos) preview.Subject = line;
        if (line.find(kReplyToPrefix) != std::string::npos) preview.ReplyTo = line;
        if (std::size_t at = line.find(kBoundaryKey); at != std::string::npos) {
            std::string_view rest = std::string_view(line).substr(at + kBoundaryKey.size());
            if (!rest.empty()) rest.remove_suffix(1);
            marker = std::string(kMarkerPrefix) + std::string(rest);
            haveMarker = true;
        }
    }
    // The empty line that ends the header.
    if (i < lines.size()) ++i;
    std::string body = JoinLines(lines, i);
    if (!haveMarker) {
        preview.Body = std::move(body);
        return preview;
    }
    // The parts lie between the markers; the first is the preamble, and what follows the last marker (the
    // closing "--") is no part. Only the last part's body is shown.
    const TMarkerSearch markers(marker);
    std::size_t partStart = 0;
    bool anyPart = false;
    std::string_view lastPart;
    for (std::size_t at = markers.Find(body, 0); at != std::string::npos; at = markers.Find(body, partStart)) {
        lastPart = std::string_view(body).substr(partStart, at - partStart);
        anyPart = true;
        partStart = at + marker.size();
    }
    preview.Body = anyPart ? PartBody(lastPart) : std::string();
    return preview;
}

std::string_view CutPreview(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return body;
    std::size_t end = limit;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    std::string_view kept = body.substr(0, end);
    // Not inside a tag: a "<" after the last ">" opens one that the cut would leave half.
    if (std::size_t open = kept.rfind('<'); open != std::string_view::npos) {
        std::size_t close = kept.rfind('>');
        if (close == std::string_view::npos || close < open) kept = kept.substr(0, open);
    }
    return kept;
}

void StripAddressBrackets(std::string& text) {
    for (char bracket : {'[', '(', '<'}) {
        std::size_t at = text.find(bracket);
        if (at == std::string::npos) continue;
        text = at + 2 <= text.size() ? text.substr(at + 1, text.size() - at - 2) : std::string();
    }
}

std::string SenderDomain(const std::string& sender) {
    std::size_t at = sender.find('@');
    return at == std::string::npos ? std::string() : sender.substr(at + 1);
}

int CompareMessageRows(int sortColumn, const std::vector<std::string>& a, const std::vector<std::string>& b) {
    int result = 0;
    switch (std::abs(sortColumn)) {
        case 2:
        case 3: {
            std::size_t item = std::abs(sortColumn) - 2;
            result = Sign(
                QString::fromStdString(a.at(item)).compare(QString::fromStdString(b.at(item)), Qt::CaseInsensitive));
            break;
        }
        case 4: {
            QDateTime left = ReadListDate(a.at(2)), right = ReadListDate(b.at(2));
            result = left < right ? -1 : (right < left ? 1 : 0);
            break;
        }
        case 5:
            result = Sign(ReadSize(a.at(3)) - ReadSize(b.at(3)));
            break;
        default:
            break;
    }
    return sortColumn < 0 ? -result : result;
}

std::string VerdictText(std::optional<int32_t> reason, int32_t score, const std::optional<TLessons>& lessons) {
    const auto known = std::find_if(std::begin(kReasonTexts), std::end(kReasonTexts),
                                    [&](const TReasonText& entry) { return reason && entry.Reason == *reason; });
    if (known == std::end(kReasonTexts)) return kNoReasonRecorded;
    const std::string verdict = known->Junk ? kJunkVerdict : kGoodVerdict;
    // While it learns, the score it would give means little; what it has learned so far tells how far it is.
    if (known->Reason == vrLearning) {
        if (!lessons) return verdict + known->Text;
        return verdict + known->Text + QString(kLessonsSoFar).arg(lessons->Junk).arg(lessons->Good).toStdString();
    }
    if (score < 0 || score > 1000) return verdict + known->Text;
    if (known->Reason == vrUnsure) return verdict + known->Text + kUnsureScore + ScorePercent(score);
    // The classifier decided (or found nothing against the message): its score is the reason.
    if (known->Reason == vrClassifier || known->Reason == vrNone)
        return verdict + kClassifierScore + ScorePercent(score);
    return verdict + known->Text + kAlsoClassifierScore + ScorePercent(score);
}

std::string UnsureHint(int32_t score) {
    std::string hint = "The classifier was unsure of this message";
    if (score >= 0 && score <= 1000) hint += " (score " + ScorePercent(score) + ")";
    return hint + ". If it is junk, Block it: a Block here teaches the classifier the most.";
}

std::string FormatReplyDate(const std::string& listedDate) {
    QDateTime date = ReadListDate(listedDate);
    if (!date.isValid()) return {};
    return QLocale::system().toString(date, kReplyDateFormat).toStdString();
}

}  // namespace mainwindow
