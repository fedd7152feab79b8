/*
 * Turns a replymessages row into the texts of a bounce reply. LookupReplyTemplate reads one row by
 * its ID. ComposeFromTemplate then swaps the addresses and lays the template's non-empty texts
 * over the caller's. Last, it runs ReplacePlaceholder over From, Subject and Body for each
 * placeholder in turn. The functions keep no state between calls.
 */
#include "shared/ReplyTemplate.h"

#include <utility>

namespace shared {

namespace {

constexpr const char* kSelectReplyTemplate =
    "select Description, SenderName, SenderEmail, Subject, Body from ReplyMessages where ID=:ID";

// The reply's sender as the template names it; empty when it names none.
std::string TemplateSender(const TReplyTemplate& replyTemplate) {
    const std::string& name = replyTemplate.SenderName;
    const std::string& email = replyTemplate.SenderEmail;
    if (!name.empty() && !email.empty()) return name + " <" + email + ">";
    return name.empty() ? email : name;
}

}  // namespace

std::string ReplacePlaceholder(std::string_view Text, std::string_view Key, std::string_view Value) {
    if (Key.empty()) return std::string(Text);
    std::string result;
    std::size_t scan = 0;
    // Each search starts just past the last match, so a Value that holds Key is not expanded
    // again: "$A$A" with Key "$A" and Value "x$A" gives "x$Ax$A".
    for (std::size_t found = Text.find(Key); found != std::string_view::npos; found = Text.find(Key, scan)) {
        result.append(Text, scan, found - scan);
        result.append(Value);
        scan = found + Key.size();
    }
    result.append(Text, scan);
    return result;
}

std::string_view AddressDomain(std::string_view Address) {
    // Only the first "@" counts: "a@b@c" gives "b@c".
    std::size_t at = Address.find('@');
    return at == std::string_view::npos ? Address : Address.substr(at + 1);
}

std::optional<TReplyTemplate> LookupReplyTemplate(platform::TDatabase& DataDatabase, int32_t TemplateId) {
    SQLite::Statement query = DataDatabase.Prepare(kSelectReplyTemplate);
    query.bind(":ID", TemplateId);
    if (!query.executeStep()) return std::nullopt;
    // Column 0, the Description, names the template in lists and plays no part in the reply.
    return TReplyTemplate{query.getColumn(1).getString(), query.getColumn(2).getString(),
                          query.getColumn(3).getString(), query.getColumn(4).getString()};
}

void ComposeFromTemplate(const std::optional<TReplyTemplate>& Template, std::string& From, std::string& To,
                         std::string_view DateText, std::string& Body, std::string& Subject) {
    // Copied before To is overwritten below, because $EMAIL and $DOMAIN must come from the address
    // the junk went to, not from the reply's recipient.
    const std::string ownAddress = To;
    const std::string domain(AddressDomain(ownAddress));
    To = From;
    if (Template) {
        std::string sender = TemplateSender(*Template);
        if (!sender.empty()) From = sender;
        if (!Template->Subject.empty()) Subject = Template->Subject;
        if (!Template->Body.empty()) Body = Template->Body;
    }
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {kPlaceholderDomain, domain}, {kPlaceholderEmail, ownAddress}, {kPlaceholderDateTime, DateText}};
    for (const auto& [key, value] : placeholders) {
        for (std::string* text : {&From, &Subject, &Body}) *text = ReplacePlaceholder(*text, key, value);
    }
}

}  // namespace shared
