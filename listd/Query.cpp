/*
 * Splits a query string into key/value fields and percent-decodes each value into buffers that
 * ParseQuery reuses across calls.
 */
#include "listd/Query.h"

namespace listd {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Copies the runs between escapes whole: a value is mostly plain text.
bool Decode(std::string_view text, std::string& out) {
    for (;;) {
        std::size_t percent = text.find('%');
        out.append(text.substr(0, percent));
        if (percent == std::string_view::npos) return true;
        // Rejects an escape cut short at the end, such as "%4", before the two digits are read.
        if (percent + 2 >= text.size()) return false;
        int high = HexDigit(text[percent + 1]), low = HexDigit(text[percent + 2]);
        if (high < 0 || low < 0) return false;
        // High and low digit form one byte; for example, "%2F" gives 2*16+15.
        out += static_cast<char>(high * 16 + low);
        text.remove_prefix(percent + 3);
    }
}

}  // namespace

// Keys are views into `query`, so the caller must keep `query` alive while it uses `fields`.
bool ParseQuery(std::string_view query, std::vector<TQueryField>& fields) {
    std::size_t count = 0;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        std::size_t equals = field.find('=');
        // Grows only when this query has more fields than any earlier one; existing elements keep
        // their string capacity.
        if (count == fields.size()) fields.emplace_back();
        TQueryField& parsed = fields[count++];
        parsed.Key = field.substr(0, equals);
        parsed.Value.clear();
        // A field without "=" keeps an empty value. "&&" yields a field with an empty key, but a
        // trailing "&" adds nothing because the loop ends on empty input.
        if (equals != std::string_view::npos && !Decode(field.substr(equals + 1), parsed.Value)) return false;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    fields.resize(count);
    return true;
}

}  // namespace listd
