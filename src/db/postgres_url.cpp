#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace korvi::db {
namespace {

constexpr std::string_view kMask = "********";

std::optional<std::string_view> after_scheme(std::string_view url) {
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (url.rfind(scheme, 0) == 0) return url.substr(scheme.size());
    }
    return std::nullopt;
}

// The secret parts of a URL as written: the password of the user info and the
// value of every password= parameter.
std::vector<std::string_view> secrets_of(std::string_view url) {
    std::vector<std::string_view> out;
    std::string_view rest = after_scheme(url).value_or(std::string_view{});
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            out.push_back(userinfo.substr(colon + 1));
        }
    }
    if (auto q = url.find('?'); q != std::string_view::npos) {
        std::string_view query = url.substr(q + 1);
        while (!query.empty()) {
            std::string_view pair = query.substr(0, query.find('&'));
            if (pair.rfind("password=", 0) == 0) out.push_back(pair.substr(9));
            query.remove_prefix(std::min(query.size(), pair.size() + 1));
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

AppError configuration_error(std::string_view reason) {
    return AppError::from_database_error("error with configuration: " + std::string(reason));
}

}  // namespace

std::string redact_postgres_url(std::string_view url) {
    std::string out(url);
    auto secrets = secrets_of(url);
    // Right to left, so that earlier positions stay valid.
    for (auto it = secrets.rbegin(); it != secrets.rend(); ++it) {
        if (it->empty()) continue;
        out.replace(static_cast<std::size_t>(it->data() - url.data()), it->size(), kMask);
    }
    return out;
}

namespace {

// Why the text is no URL this server opens (no scheme, a blank inside), or
// nothing: checked before libpq sees it, which would take an empty or
// key=value string and fall back to local sockets and environment variables.
std::optional<std::string_view> form_fault(std::string_view url) {
    if (!after_scheme(url)) return "invalid connection URL: it must begin with postgres:// or postgresql://";
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return "invalid connection URL: it contains a blank or a control character";
    }
    return std::nullopt;
}

using ParsedOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq's reading of the URL; a URL it cannot read throws `refusal` of
// libpq's reason, secrets left out.
template <class Refusal>
ParsedOptions parse_options(const std::string& text, Refusal refusal) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (options != nullptr) return ParsedOptions(options, &PQconninfoFree);
    std::string reason = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // libpq quotes the URL, or the offending part of it, at the end of
    // its messages; a quoted part that holds a secret is left out.
    replace_all(reason, text, redact_postgres_url(text));
    for (std::string_view secret : secrets_of(text)) {
        if (secret.empty()) continue;
        if (reason.find(secret) != std::string::npos) {
            if (auto cut = reason.rfind(": \""); cut != std::string::npos) reason.resize(cut);
        }
    }
    throw refusal("invalid connection URL: " + reason);
}

// What a client's URL may set: where to connect and how to log in. Anything
// else could make libpq read the server's files (sslkey, passfile, service...),
// change server options or pick a Unix socket.
constexpr std::string_view kClientKeywords[] = {"host",     "port",    "dbname",          "user",
                                                "password", "sslmode", "connect_timeout", "application_name"};

bool socket_host(std::string_view host) { return host.empty() || host.front() == '/' || host.front() == '@'; }

// A port libpq takes: decimal, 1 to 65535.
bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Values of accepted keywords that libpq refuses only when it starts to
// connect (a server error then); here they are the caller's fault. The value
// itself is not repeated.
std::optional<std::string_view> value_fault(std::string_view keyword, std::string_view value) {
    if (keyword == "port") {
        // One port per host; an empty one is the default.
        for (;;) {
            auto comma = value.find(',');
            std::string_view port = value.substr(0, comma);
            if (!port.empty() && !valid_port(port))
                return "invalid connection URL: a port must be a number from 1 to 65535";
            if (comma == std::string_view::npos) return std::nullopt;
            value.remove_prefix(comma + 1);
        }
    }
    if (keyword == "sslmode") {
        for (std::string_view mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"})
            if (value == mode) return std::nullopt;
        return "invalid connection URL: sslmode must be disable, allow, prefer, require, verify-ca or verify-full";
    }
    return std::nullopt;
}

}  // namespace

void check_postgres_url(std::string_view url) {
    if (auto fault = form_fault(url)) throw configuration_error(*fault);
    parse_options(std::string(url), configuration_error);
}

void check_client_postgres_url(std::string_view url) {
    if (auto fault = form_fault(url)) throw AppError::bad_request(std::string(*fault));
    // Whatever libpq cannot read is the caller's own bad input too.
    ParsedOptions options =
        parse_options(std::string(url), [](std::string reason) { return AppError::bad_request(std::move(reason)); });
    bool has_host = false;
    for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        std::string_view keyword = o->keyword;
        if (std::find(std::begin(kClientKeywords), std::end(kClientKeywords), keyword) == std::end(kClientKeywords)) {
            throw AppError::bad_request("invalid connection URL: the parameter " + std::string(keyword) +
                                        " is not accepted");
        }
        if (auto fault = value_fault(keyword, o->val)) throw AppError::bad_request(std::string(*fault));
        if (keyword != "host") continue;
        // A comma list of hosts; an empty entry means libpq's default, a socket.
        std::string_view hosts = o->val;
        has_host = !hosts.empty();
        for (;;) {
            auto comma = hosts.find(',');
            if (socket_host(hosts.substr(0, comma))) has_host = false;
            if (comma == std::string_view::npos) break;
            hosts.remove_prefix(comma + 1);
        }
        if (!has_host) {
            throw AppError::bad_request("invalid connection URL: every host must be a TCP host name or address");
        }
    }
    if (!has_host) throw AppError::bad_request("invalid connection URL: it names no host");
}

}  // namespace korvi::db
