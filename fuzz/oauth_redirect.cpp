// The OAuth 2.0 sign-in's loopback listener: ParseRedirectRequest over the head of a request that the browser,
// or anything else on this machine, sends to the redirect URI. The whole input is read as such a head; then
// the input cut at its first zero octet gives a code and a state, sent as a provider's redirect would send
// them, which must come back as they were.
//
// What must hold: the method is GET exactly when the request line says so; the path holds no blank and no
// "?"; a code and a state, percent-encoded into the query, are read back octet for octet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/Text.h"
#include "proxy/OAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const proxy::TRedirectRequest any = proxy::ParseRedirectRequest(input);
    fuzz::Require(any.Get == input.starts_with("GET "), "the method is read from the request line");
    fuzz::Require(any.Path.find_first_of(" ?") == std::string::npos, "the path ends at the query and the blank");
    fuzz::Require(any.Parameters.size() <= size, "no parameter comes from nothing");

    const std::size_t cut = input.find('\0');
    const std::string code(input.substr(0, cut));
    const std::string state(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    const std::string head = "GET /?code=" + platform::PercentEncode(code) +
                             "&state=" + platform::PercentEncode(state) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    proxy::TRedirectRequest redirect = proxy::ParseRedirectRequest(head);
    fuzz::Require(redirect.Get && redirect.Path == "/", "a provider's redirect is a GET of /");
    fuzz::Require(redirect.Parameters["code"] == code, "the code comes back as it was sent");
    fuzz::Require(redirect.Parameters["state"] == state, "the state comes back as it was sent");
    return 0;
}
