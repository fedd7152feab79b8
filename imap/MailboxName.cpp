/*
 * Converts folder names between UTF-8 and modified UTF-7. Encoding reads the UTF-8 into code
 * points, copies printable ASCII (with "&" as "&-"), and gathers every other code point into a run
 * that is written as big-endian UTF-16 in base64 between "&" and "-". Decoding walks the wire
 * name, copies printable ASCII, turns "&-" back into "&", and decodes each run into code points
 * and then UTF-8. Any form that the encoder would not write makes the result nothing.
 */
#include "imap/MailboxName.h"

#include <cstdint>
#include <vector>

namespace imap {

namespace {

// RFC 2152's base64 with "," in place of "/".
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool IsPrintable(uint32_t c) { return c >= 0x20 && c <= 0x7e; }

int SextetOf(char c) {
    std::size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The code points of UTF-8 `text`; nothing for bytes that are not UTF-8 (overlong forms, surrogates, beyond
// U+10FFFF).
std::optional<std::vector<uint32_t>> CodePointsOf(std::string_view text) {
    std::vector<uint32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4; a continuation byte or 0xf8 and above as a lead gives 0 and fails.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        // 0x7f >> length keeps only the lead's payload bits: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four.
        uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3f);
        }
        // Rejects overlong forms by the least point each length may carry: C0 80 decodes to 0,
        // which is below 0x80, so it fails.
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kLeast[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}

void AppendUtf8(std::string& out, uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xc0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xe0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    }
}

// Writes a run of code points outside printable ASCII as "&" base64-of-UTF-16 "-".
void AppendEncodedRun(std::string& out, const std::vector<uint32_t>& run) {
    std::vector<uint8_t> bytes;
    for (uint32_t point : run) {
        auto unit = [&](uint32_t u) {
            bytes.push_back(static_cast<uint8_t>(u >> 8));
            bytes.push_back(static_cast<uint8_t>(u & 0xff));
        };
        if (point >= 0x10000) {
            // Points above the BMP go as a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
            // D83D (0xF600 >> 10 = 0x3D) and DE00 (0xF600 & 0x3ff = 0x200).
            unit(0xd800 + ((point - 0x10000) >> 10));
            unit(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            unit(point);
        }
    }
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3f];
        }
    }
    // Leftover bits are padded with zero bits to one last digit, and no "=" follows: one unit of
    // 16 bits gives two whole digits, then 4 bits padded to a third.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
    out += '-';
}

// The code points of one encoded run (the text between "&" and "-"); nothing when it is not in the one form.
std::optional<std::vector<uint32_t>> DecodeRun(std::string_view run) {
    std::vector<uint32_t> units;
    uint32_t bits = 0;
    int count = 0;
    for (char c : run) {
        int sextet = SextetOf(c);
        if (sextet < 0) return std::nullopt;
        // Only the last 24 bits are kept, since count stays below 22 here and older bits have
        // already gone into units.
        bits = ((bits << 6) | static_cast<uint32_t>(sextet)) & 0xffffff;
        count += 6;
        if (count >= 16) {
            count -= 16;
            units.push_back((bits >> count) & 0xffff);
        }
    }
    // What is left must be the zero bits that pad the last unit, fewer than one base64 digit holds.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0 || units.empty()) return std::nullopt;
    std::vector<uint32_t> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        uint32_t unit = units[i];
        if (unit >= 0xd800 && unit <= 0xdbff) {
            // A high surrogate counts only when a low one follows it; a pair cut at the run's end
            // fails.
            if (i + 1 == units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return std::nullopt;
            points.push_back(0x10000 + ((unit - 0xd800) << 10) + (units[++i] - 0xdc00));
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            return std::nullopt;
        } else if (IsPrintable(unit)) {
            return std::nullopt;  // printable ASCII stands for itself
        } else {
            points.push_back(unit);
        }
    }
    return points;
}

}  // namespace

// A name that is not UTF-8 gives nothing before anything is written.
std::optional<std::string> EncodeMailboxName(std::string_view name) {
    auto points = CodePointsOf(name);
    if (!points) return std::nullopt;
    std::string out;
    std::vector<uint32_t> run;
    for (uint32_t point : *points) {
        if (!IsPrintable(point)) {
            run.push_back(point);
            continue;
        }
        if (!run.empty()) {
            AppendEncodedRun(out, run);
            run.clear();
        }
        // A printable point closes any pending run first, so that each run lies between printable
        // characters or at the name's ends.
        out += point == '&' ? std::string("&-") : std::string(1, static_cast<char>(point));
    }
    if (!run.empty()) AppendEncodedRun(out, run);
    return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view wire) {
    std::string out;
    bool lastWasRun = false;
    for (std::size_t i = 0; i < wire.size();) {
        const char c = wire[i];
        // The wire may hold only printable ASCII; a byte such as a space is allowed, but a tab or
        // an 8-bit octet fails the whole name.
        if (!IsPrintable(static_cast<unsigned char>(c))) return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            lastWasRun = false;
            continue;
        }
        // The run ends at the first "-", which the base64 alphabet does not hold; an "&" with no
        // "-" after it fails.
        std::size_t dash = wire.find('-', i + 1);
        if (dash == std::string_view::npos) return std::nullopt;
        // "&-" is an empty run and stands for "&" itself.
        if (dash == i + 1) {
            out += '&';
            lastWasRun = false;
        } else {
            // Two runs side by side are one run written twice: the encoder never writes them.
            if (lastWasRun) return std::nullopt;
            auto points = DecodeRun(wire.substr(i + 1, dash - i - 1));
            if (!points) return std::nullopt;
            for (uint32_t point : *points) AppendUtf8(out, point);
            lastWasRun = true;
        }
        i = dash + 1;
    }
    return out;
}

}  // namespace imap
