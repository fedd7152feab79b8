#pragma once
// What a MIME parser (GMime) is given of a message. GMime's cost follows more than a message's length: each
// header field, address, parameter and part is an object of its own (a few microseconds each), each line
// that begins with "--" is compared with every boundary around it, and groups inside groups of an address
// field recurse, a stack frame each, so that a hundred kilobytes of them overflow the stack. A message is cut
// down to these bounds before it is parsed; one within them all is given whole and unchanged, so that
// ordinary mail reads as it always did.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Octets of a message looked at: far more than any text a reader sees, and few enough that GMime's scan of
// them, a line at a time, stays within milliseconds.
inline constexpr std::size_t kMaxParsedOctets = 1024 * 1024;
// Lines and octets of all the headers of a message (its own, its parts' and those of the messages inside
// it). A part's header that would pass them ends there, and its lines are read as the content they then are.
// The message's own header goes on to its end, keeping only the first of each field that the readers use
// (kKeptFields in the source), each cut to kMaxKeptField octets: a flood of fields hides neither the sender
// nor the subject.
inline constexpr std::size_t kMaxHeaderLines = 1000;
inline constexpr std::size_t kMaxHeaderOctets = 64 * 1024;
inline constexpr std::size_t kMaxKeptField = 4 * 1024;
// Separators ("," ":" ";": an address, a group, a group's end) in all the fields of one address name (From,
// Sender, Reply-To, To, Cc, Bcc), and separators (";") of the parameters of all Content-Type and
// Content-Disposition fields: each is an object, and nested groups a recursion. A field is cut before the
// separator that passes its bound. Twenty addresses are all a reader takes of a field.
inline constexpr std::size_t kMaxAddressItems = 500;
inline constexpr std::size_t kMaxParameterItems = 2000;
// Lines that begin with "--" (each may be a boundary, and may open a part): more than the 200 parts a reader
// takes. Beyond it, such a line loses its leading dashes, which no word keeps anyway.
inline constexpr std::size_t kMaxBoundaryLines = 500;

// `message` (CR LF or LF line ends) cut down to the bounds above, in one pass that moves forward only; the
// first `octets` of it are looked at (more only where the reader wants every octet of a part: saving an
// attachment of a long message; the other bounds keep GMime's cost to a scan of them). Thread-safe.
std::string BoundMail(std::string_view message, std::size_t octets = kMaxParsedOctets);

}  // namespace platform
