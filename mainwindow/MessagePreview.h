#pragma once
// What the message views show of a stored message, as a mail program reads it, without widgets: the header
// fields decoded, the body that a reader sees (the text part as text, HTML as it is, the richest alternative)
// as HTML for the viewer, and the attachments with their decoded content. Thread-safe: no state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailBounds.h"

namespace mainwindow {

// The most of a message's body that the viewer lays out at once. Laying out HTML takes time in proportion to
// its size (here about 90 ms for 256 KB of plain markup, and 2 s for 5 MB), all of it on the window's thread:
// beyond this a message is shown cut, with a way to see all of it as plain text.
inline constexpr std::size_t kPreviewLimit = 256 * 1024;

// A part of a message that is no part of its body: a file, a picture, an attached message.
struct TAttachment {
    // Its file name as the message gives it (decoded), or a name made of its type when it gives none.
    std::string Name;
    // The decoded octets: what saving the attachment writes.
    std::string Content;
};

struct TMessagePreview {
    // The header fields, encoded words decoded to UTF-8; an address field as "Name <address>, ...". Empty when
    // the message has none.
    std::string From;
    std::string To;
    // The first address of To alone, as a reply names the recipient: "jo@home.example".
    std::string ToAddress;
    std::string Cc;
    std::string ReplyTo;
    std::string Subject;
    // The date in the machine's time zone, "yyyy-MM-dd HH:mm"; empty when missing or unreadable.
    std::string Date;
    // What the viewer shows: a text part escaped, its lines kept and its web and mail addresses made links; an
    // HTML part as it is. Cut to kPreviewLimit octets of the decoded body.
    std::string Html;
    // Whether the body was longer than the viewer shows, or the message longer than is read of it.
    bool Cut = false;
    std::vector<TAttachment> Attachments;
};

// Reads `message` (CR LF or LF line ends) with GMime, within the bounds of platform/MailBounds.h and its first
// `octets`: a message past them is read as far as they allow and shown cut. Saving an attachment reads the
// whole message (`octets` its size), so that no attachment is saved cut. The body is the first part that a reader sees:
// a text part that is no attachment, of a multipart/alternative the last such part (the richest); every other leaf part
// is an attachment. A message without a Content-Type is plain text. Never throws for bad input.
TMessagePreview PreviewMessage(std::string_view message, std::size_t octets = platform::kMaxParsedOctets);

// The part of an HTML `body` that the viewer shows: all of it when it fits `limit` bytes, else its beginning,
// cut before `limit` at a character's start and before a tag that the cut would leave open.
std::string_view CutPreview(std::string_view body, std::size_t limit = kPreviewLimit);

// Plain text as HTML that shows it as it stands: "&", "<", ">" and quotes escaped, every line break kept
// (CR LF, LF or CR), and http, https and mailto addresses, "www." names and bare mail addresses made links.
// In one pass: time follows the text's length.
std::string PlainTextHtml(std::string_view text);

// A name that saving an attachment may suggest: `name` with no folder in it (every "/" and "\\" and control
// character becomes "_", leading dots and blanks go), "attachment" when nothing is left.
std::string SafeFileName(std::string_view name);

// An attachment's size as a reader reads it: "512 bytes", "12.3 KB", "4.0 MB".
std::string SizeText(std::size_t octets);

}  // namespace mainwindow
