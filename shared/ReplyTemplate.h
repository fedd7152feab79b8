#pragma once
// The bounce reply's texts: the template rows of replymessages (in the data directory's database) and the
// filling of a reply from a template and the junk message it answers. The mail proxy and the mail-client
// add-in compose their replies with these; sending is TdmNonVisual's work.
//
// Thread-safety: the functions keep no state; LookupReplyTemplate uses the connection it is given, whose
// owner serialises its use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/TableStore.h"

namespace shared {

// The placeholders of a template, each "$" and its name; the letter case counts.
inline constexpr std::string_view kPlaceholderDomain = "$DOMAIN";
inline constexpr std::string_view kPlaceholderEmail = "$EMAIL";
inline constexpr std::string_view kPlaceholderDateTime = "$DATETIME";

// The texts of one replymessages row that make a reply; a column that is null reads as empty.
struct TReplyTemplate {
    std::string SenderName;
    std::string SenderEmail;
    std::string Subject;
    std::string Body;
};

// `Text` with every occurrence of `Key` (a placeholder, "$" included) replaced by `Value`, scanning from left
// to right; the scan goes on after each inserted Value, which is never searched again.
std::string ReplacePlaceholder(std::string_view Text, std::string_view Key, std::string_view Value);

// The domain part of an address: the text after its first "@", or the whole text when it has none.
std::string_view AddressDomain(std::string_view Address);

// The template whose ID is `TemplateId`, read from the replymessages table of `DataDatabase` (the database of
// the data directory); nothing when there is no such row.
// REQUIRES: the caller holds the lock under which its library uses databases (DatabaseLock in the proxy).
// Throws SQLite::Exception when the query fails (for instance when the table is missing).
std::optional<TReplyTemplate> LookupReplyTemplate(platform::TDatabase& DataDatabase, int32_t TemplateId);

// Fills a reply to a junk message from `Template` (nothing: the row was missing):
//   From     in: the junk message's sender;             out: the reply's sender ("Name <address>", the name
//            alone or the address alone, as the template gives them; the junk sender when it gives neither)
//   To       in: the address the junk message went to;  out: the reply's recipient, the junk sender
//   DateText the text that replaces "$DATETIME"
//   Body     in: kept when the template has no body;    out: the reply's body
//   Subject  in: kept when the template has no subject; out: the reply's subject
// "$DOMAIN" becomes the domain of the incoming To, "$EMAIL" the incoming To itself, in that order and then
// "$DATETIME", each in From, Subject and Body.
void ComposeFromTemplate(const std::optional<TReplyTemplate>& Template, std::string& From, std::string& To,
                         std::string_view DateText, std::string& Body, std::string& Subject);

}  // namespace shared
