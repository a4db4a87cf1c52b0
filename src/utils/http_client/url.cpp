#include "utils/http_client/url.hpp"

#include "json/reader.hpp"
#include "utils/ascii.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvi::http_client {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return util::hex_digit(c) >= 0; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets, as tests on one byte. Bytes above 0x7E belong to all
// of them, so UTF-8 text is encoded byte by byte.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

using EncodeSet = bool (*)(unsigned char);

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (!set(c)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(util::hex_digit(s[i + 1]) * 16 + util::hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address in decimal, octal ("0" first) or hex ("0x");
// large values saturate, which still fails every range check.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = util::hex_digit(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        value = value > (std::uint64_t{1} << 40) ? value : value * radix + d;
    }
    return value;
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::size_t n = numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(util::hex_digit(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool skip_zeros = false;
    for (int i = 0; i < 8; ++i) {
        if (skip_zeros && address[i] == 0) continue;
        skip_zeros = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            skip_zeros = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (address[i] >> shift) & 0xF;
            if (d || started || shift == 0) {
                out += hex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 to ASCII. ASCII input without "xn--" labels is only lower-cased;
// everything else goes through libidn2 (non-transitional mapping).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        bool punycode = false;
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && iequals_ascii(label.substr(0, 4), "xn--")) punycode = true;
        if (!punycode) {
            std::string out = domain;
            for (auto& c : out) c = lower(c);
            return out;
        }
    }
    char* raw = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, Idn2Free> result(raw);
    if (rc != IDN2_OK || !result) return std::nullopt;
    std::string out(result.get());
    if (out.empty()) return std::nullopt;
    for (auto& c : out) c = lower(c);
    return out;
}

std::variant<std::string, UrlError> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return UrlError::invalid_ipv6;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return UrlError::invalid_ipv6;
        return serialize_ipv6(*address);
    }
    if (not_special) {
        for (char c : input)
            if (c != '%' && forbidden_host_byte(static_cast<unsigned char>(c))) return UrlError::invalid_domain_character;
        return encoded(input, c0_control_set);
    }
    std::string domain = percent_decoded(input);
    // Invalid UTF-8 would decode to U+FFFD, which no domain may hold.
    if (!json::valid_utf8(domain)) return UrlError::invalid_idna;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return UrlError::invalid_idna;
    for (char c : *ascii)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return UrlError::invalid_domain_character;
    if (ends_in_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return UrlError::invalid_ipv4;
        return *ipv4;
    }
    return *ascii;
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Leading and trailing C0 controls and spaces go, and every tab and line break.
std::string preprocess(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

std::string_view message(UrlError error) {
    switch (error) {
        case UrlError::relative_without_base: return "relative URL without a base";
        case UrlError::empty_host: return "empty host";
        case UrlError::invalid_port: return "invalid port number";
        case UrlError::invalid_ipv4: return "invalid IPv4 address";
        case UrlError::invalid_ipv6: return "invalid IPv6 address";
        case UrlError::invalid_domain_character: return "invalid domain character";
        case UrlError::invalid_idna: return "invalid international domain name";
    }
    return "invalid URL";
}

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string Url::serialize(bool with_fragment) const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";  // keeps "//x" a path, not an authority
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (with_fragment && fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::variant<Url, UrlError> parse_url(std::string_view raw) {
    const std::string input = preprocess(raw);
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) { return i < size ? static_cast<unsigned char>(input[i]) : kEof; };

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false, opaque = false;
    std::vector<std::string> segments;

    auto shorten_path = [&] {
        if (url.scheme == "file" && segments.size() == 1 && normalized_drive_letter(segments[0])) return;
        if (!segments.empty()) segments.pop_back();
    };
    auto ends_component = [&](int c) { return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;
            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    special = url.special();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (at(p + 1) == '/') {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        opaque = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;
                }
                break;
            case State::no_scheme:
                return UrlError::relative_without_base;
            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;
            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;
            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                       userinfo_set);
                    }
                    buffer.clear();
                } else if (ends_component(c)) {
                    if (at_sign_seen && buffer.empty()) return UrlError::empty_host;
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return UrlError::empty_host;
                    auto host = parse_host(buffer, !special);
                    if (auto* e = std::get_if<UrlError>(&host)) return *e;
                    url.host = std::move(std::get<std::string>(host));
                    buffer.clear();
                    state = State::port;
                } else if (ends_component(c)) {
                    --p;
                    if (special && buffer.empty()) return UrlError::empty_host;
                    auto host = parse_host(buffer, !special);
                    if (auto* e = std::get_if<UrlError>(&host)) return *e;
                    url.host = std::move(std::get<std::string>(host));
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (ends_component(c)) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (char d : buffer) {
                            value = value * 10 + static_cast<unsigned long>(d - '0');
                            if (value > 65535) return UrlError::invalid_port;
                        }
                        auto port = static_cast<std::uint16_t>(value);
                        if (special_default_port(url.scheme) == port) url.port.reset();
                        else url.port = port;
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return UrlError::invalid_port;
                }
                break;
            case State::file:
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else {
                    state = State::path;
                    --p;
                }
                break;
            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    state = State::path;
                    --p;
                }
                break;
            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        state = State::path;  // "file://C:/x" keeps C: in the path
                    } else {
                        if (!buffer.empty()) {
                            auto host = parse_host(buffer, false);
                            if (auto* e = std::get_if<UrlError>(&host)) return *e;
                            auto& text = std::get<std::string>(host);
                            url.host = text == "localhost" ? std::string() : std::move(text);
                        }
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;
            case State::path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (double_dot(buffer)) {
                        shorten_path();
                        if (!slash) segments.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        segments.emplace_back();
                    } else if (!single_dot(buffer)) {
                        if (url.scheme == "file" && segments.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        segments.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), path_set);
                }
                break;
            case State::opaque_path:
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != kEof) {
                    append_encoded(url.path, static_cast<unsigned char>(c), c0_control_set);
                }
                break;
            case State::query:
                if (c == '#' || c == kEof) {
                    *url.query += encoded(buffer, special ? special_query_set : query_set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), fragment_set);
                break;
        }
        if (c == kEof && p >= size) break;
    }

    if (!opaque)
        for (const auto& segment : segments) url.path += "/" + segment;
    return url;
}

}  // namespace korvi::http_client
