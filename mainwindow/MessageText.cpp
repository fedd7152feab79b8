#include "mainwindow/MessageText.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <charconv>

#include "engine/VarnokEngineApi.h"

namespace mainwindow {

namespace {

constexpr const char* kReplyDateFormat = "ddd, dd MMM yyyy HH:mm:ss";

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
    {vrMarkedJunk, true, "you marked it junk"},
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
