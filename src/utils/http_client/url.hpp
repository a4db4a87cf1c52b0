#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The URL parser of outgoing requests: the WHATWG URL algorithm without a base
// URL and without state overrides, IDNA through libidn2.
namespace korvi::http_client {

// Why a URL does not parse; message() gives the texts users see.
enum class UrlError {
    relative_without_base,
    empty_host,
    invalid_port,
    invalid_ipv4,
    invalid_ipv6,
    invalid_domain_character,
    invalid_idna,
};
std::string_view message(UrlError error);

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // Serialised: an ASCII domain, dotted IPv4, bracketed IPv6, or an opaque
    // host of a non-special scheme; empty text for a file URL's empty host.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // explicit only; a scheme's default port is dropped
    // The serialised path: "/a/b" for hierarchical URLs, the opaque path
    // otherwise ("text/plain,hi" of a data: URL).
    std::string path;
    std::optional<std::string> query;     // without '?', percent-encoded
    std::optional<std::string> fragment;  // without '#', percent-encoded

    bool special() const;
    // The URL's text, without its fragment unless asked.
    std::string serialize(bool with_fragment = true) const;
};

// The URL, or the first reason it failed.
std::variant<Url, UrlError> parse_url(std::string_view input);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); nothing for other schemes and "file".
std::optional<std::uint16_t> special_default_port(std::string_view scheme);

}  // namespace korvi::http_client
