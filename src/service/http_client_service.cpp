#include "service/http_client_service.hpp"

#include "json/writer.hpp"
#include "service/http_response_analysis.hpp"
#include "utils/http_client/options.hpp"
#include "utils/http_client/transfer_slots.hpp"
#include "utils/http_client/transport.hpp"
#include "utils/http_client/url.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"

#include <boost/asio/thread_pool.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace korvi::service::http_client_service {

// The outgoing client this execution runs on.
using http_client::client_options;
using http_client::ClientOptions;
using http_client::memory_limit_text;
using http_client::OutgoingRequest;
using http_client::parse_url;
using http_client::SlotWait;
using http_client::take_transfer_slot;
using http_client::transfer;
using http_client::TransferOutcome;
using http_client::Url;
using http_client::UrlError;

namespace {

using Clock = std::chrono::steady_clock;

// Bodies and replies above this are handled off the network threads.
constexpr std::size_t kOffThreadBytes = 1024 * 1024;

// The separate, timed name lookups; getaddrinfo blocks.
boost::asio::thread_pool& lookup_workers() {
    // At most eight lookups block at once. A lookup that has to queue here also has its waiting
    // time counted in lookup_ms.
    static boost::asio::thread_pool pool(8);
    return pool;
}

std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Used for methods and header names alike: an empty text, a space, a colon or a line break is
// refused, so neither can break up the request's lines.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A header value may hold TAB and bytes 0x20..0x7E and 0x80..0xFF.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The port a URL names, else its scheme's.
std::uint16_t port_of(const Url& url) {
    // An explicit port wins even if it equals the scheme's own; ws and unknown schemes fall
    // through to 80.
    if (url.port) return *url.port;
    if (url.scheme == "https" || url.scheme == "wss") return 443;
    if (url.scheme == "ftp") return 21;
    return 80;
}

// Resolves "host:port" the way the system does; only the time counts.
// Address literals resolve without asking anyone (AI_NUMERICHOST), so they
// need no thread of their own.
void lookup(const std::string& host, std::uint16_t port, bool literal) {
    std::string name = host;
    // getaddrinfo wants an IPv6 address without brackets: "[::1]" becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (literal) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // The result list exists only after a success, so it is freed only then.
    if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) freeaddrinfo(found);
}

// The parser writes IPv4 hosts as dotted decimals and IPv6 hosts in brackets.
bool address_literal(std::string_view host) {
    if (!host.empty() && host.front() == '[') return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

Execution failed(std::string text) {
    Execution e;
    e.failure = std::move(text);
    return e;
}

// An upper bound of the JSON text of s as the writer quotes it.
std::size_t quoted_bound(std::string_view s) {
    std::size_t escapes = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') ++escapes;
    }
    return s.size() + 2 + 5 * escapes;
}

// The bound is taken from the memory budget before the text is written, so a field added to the
// payload needs its room added here. Base64 text has nothing to escape and counts its size plus
// the quotes; each header pair adds 2 for its colon and comma.
std::size_t reply_bound(const models::HttpResponsePayload& p) {
    std::size_t n = 2048;  // keys, numbers, literals
    n += quoted_bound(p.status_text) + quoted_bound(p.body);
    if (p.body_base64) n += p.body_base64->size() + 2;
    if (p.content_encoding) n += 2 * quoted_bound(*p.content_encoding);
    for (const auto& [k, v] : p.headers) n += quoted_bound(k) + quoted_bound(v) + 2;
    if (p.metrics && p.metrics->security) {
        const auto& s = *p.metrics->security;
        n += quoted_bound(s.host) + quoted_bound(s.protocol) + quoted_bound(s.security_grade);
        for (const auto& [k, v] : s.security_headers) n += quoted_bound(k) + quoted_bound(v) + 2;
    }
    return n;
}

std::string write_reply(const models::HttpResponsePayload& payload, std::size_t bound) {
    json::Writer w(bound);
    w.value(payload);
    return std::move(w).take();
}

}  // namespace

boost::asio::thread_pool& response_workers() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

std::uint64_t effective_timeout_ms(std::optional<std::uint64_t> timeout_ms, std::uint64_t cap) {
    return std::min(timeout_ms.value_or(kDefaultTimeoutMs), cap);
}

namespace {

// A request checked and ready to go (steps 1 to 8).
struct Prepared {
    OutgoingRequest request;
    RequestFigures figures;
};

// Nothing with the failure text set when the request is unfit.
std::optional<Prepared> prepare(models::HttpRequestPayload& payload, const ClientOptions& options,
                                std::string& failure) {
    // 1. The method, upper-cased with the full Unicode mapping.
    std::string method = util::to_upper(payload.method);
    if (!is_token(method)) {
        failure = "Invalid HTTP method: " + payload.method;
        return std::nullopt;
    }

    // 2, 3. The header map: lower-case names, one value each, the last of
    // two names that differ in case winning; unfit entries are skipped.
    std::map<std::string, std::string> headers;
    for (auto& [name, value] : payload.headers) {
        if (!is_token(name) || !valid_header_value(value)) continue;
        headers.insert_or_assign(ascii_lower(name), std::move(value));
    }
    if (!headers.contains("accept-encoding")) headers.emplace("accept-encoding", "gzip, deflate, br");
    if (headers.size() > kMaxRequestHeaders) {
        failure = "Invalid headers: more than " + std::to_string(kMaxRequestHeaders) + " header names";
        return std::nullopt;
    }

    // 4, 5. The URL.
    auto parsed = parse_url(payload.url);
    if (auto* error = std::get_if<UrlError>(&parsed)) {
        failure = "Invalid URL: " + std::string(message(*error));
        return std::nullopt;
    }
    const Url& url = std::get<Url>(parsed);
    Prepared p;
    RequestFigures& figures = p.figures;
    figures.host = url.host.value_or("");
    figures.port = port_of(url);
    figures.https = url.scheme == "https";

    // 6. The request as counted: the method as sent, the header map, the body.
    std::string target = url.path;
    if (url.query) target += "?" + *url.query;
    std::uint64_t header_block = 2;
    for (const auto& [name, value] : headers) header_block += name.size() + value.size() + 4;
    figures.head_bytes = payload.method.size() + 1 + target.size() + std::string_view(" HTTP/1.1\r\n").size() + header_block;
    figures.body_bytes = payload.body ? payload.body->size() : 0;

    // 7, 8. The request as curl sends it.
    OutgoingRequest& request = p.request;
    request.method = std::move(method);
    request.url = url.serialize(false);
    request.timeout_ms = effective_timeout_ms(payload.timeout_ms, options.max_timeout_ms);
    request.connect_timeout_ms = options.connect_timeout_ms;
    request.header_lines.reserve(headers.size());
    for (const auto& [name, value] : headers)
        request.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    request.has_header_accept = headers.contains("accept");
    request.has_header_content_type = headers.contains("content-type");
    request.has_header_expect = headers.contains("expect");
    if (payload.body) request.body = std::move(*payload.body);
    return p;
}

struct Sent {
    TransferOutcome outcome;
    Clock::time_point send_start;
    Clock::duration waited{};
};

// Steps 9 to 13, within a transfer slot of the user's: the wait for it
// counts against the request's timeout, the timed lookup does not.
Task<Sent> send(Prepared& p, std::string_view user) {
    Sent sent;
    OutgoingRequest& request = p.request;
    SlotWait wait = co_await take_transfer_slot(user, std::chrono::milliseconds(request.timeout_ms));
    sent.waited = wait.waited;
    if (!wait.slot) {
        sent.outcome.failure = std::move(wait.failure);
        co_return sent;
    }

    // 9. The timed lookup; its outcome is curl's to find again.
    RequestFigures& figures = p.figures;
    const auto lookup_start = Clock::now();
    if (address_literal(figures.host)) {
        lookup(figures.host, figures.port, true);
    } else if (!figures.host.empty()) {
        auto resolve = [host = figures.host, port = figures.port] { lookup(host, port, false); };
        co_await util::run_blocking(lookup_workers(), std::move(resolve));
    }
    figures.lookup_ms = whole_ms(Clock::now() - lookup_start);

    // 10 to 13. Sending and reading the response, in what is left of the time.
    if (request.timeout_ms == 0) {
        sent.outcome.failure = "Request Timeout: Operation timed out after 0 milliseconds with 0 bytes received";
        co_return sent;
    }
    const auto waited_ms = whole_ms(wait.waited);
    request.timeout_ms = waited_ms < request.timeout_ms ? request.timeout_ms - waited_ms : 1;
    sent.send_start = Clock::now();
    sent.outcome = co_await transfer(std::move(request));
    co_return sent;
}

// Decoding can turn a small body into 64 MiB: beyond this many bytes on the
// wire (and for brotli, whose bodies may grow without measure) it runs on the
// response workers.
constexpr std::size_t kInlineDecodeBytes = 1024;

bool analyse_apart(const ReceivedResponse& received) {
    if (received.body.size() > kOffThreadBytes) return true;
    const std::optional<std::string_view> coding = decoded_coding(received);
    return coding && (received.body.size() > kInlineDecodeBytes || *coding == "br");
}

}  // namespace

Task<Execution> execute(models::HttpRequestPayload payload, std::string user) {
    const ClientOptions options = client_options();
    std::string failure;
    std::optional<Prepared> prepared = prepare(payload, options, failure);
    if (!prepared) co_return failed(std::move(failure));
    Sent sent = co_await send(*prepared, user);
    TransferOutcome& outcome = sent.outcome;
    if (!outcome.failure.empty()) co_return failed(std::move(outcome.failure));

    ReceivedResponse received;
    received.status = outcome.status;
    received.headers = std::move(outcome.headers);
    received.body = std::move(outcome.body);
    received.ttfb_ms = whole_ms(outcome.head_at - sent.send_start);
    received.download_ms = whole_ms(outcome.done_at - outcome.head_at);

    // 14. The response half.
    Execution execution;
    execution.memory = std::move(outcome.memory);
    const RequestFigures& figures = prepared->figures;
    std::optional<models::HttpResponsePayload> reply;
    if (analyse_apart(received)) {
        auto analyse = [&figures, &received, &execution, &options] {
            return analyse_response(figures, std::move(received), execution.memory, options);
        };
        reply = co_await util::run_blocking(response_workers(), std::move(analyse));
    } else {
        reply = analyse_response(figures, std::move(received), execution.memory, options);
    }
    if (!reply) {
        execution.memory.release();
        co_return failed(memory_limit_text(options.memory_limit));
    }
    execution.response = std::move(reply);
    co_return execution;
}

Task<StatusOutcome> execute_for_status(models::HttpRequestPayload payload, std::string user) {
    StatusOutcome result;
    std::optional<Prepared> prepared = prepare(payload, client_options(), result.failure);
    if (!prepared) co_return result;
    prepared->request.keep_body = false;
    Sent sent = co_await send(*prepared, user);
    result.waited = sent.waited;
    if (sent.outcome.failure.empty()) result.status = sent.outcome.status;
    else result.failure = std::move(sent.outcome.failure);
    co_return result;
}

Task<std::optional<std::string>> reply_json(Execution& execution) {
    const std::uint64_t limit = client_options().memory_limit;
    auto& payload = *execution.response;
    const std::size_t bound = reply_bound(payload);
    if (!execution.memory.take(bound + 1, limit)) {
        execution.memory.release();
        execution.response.reset();
        execution.failure = memory_limit_text(limit);
        co_return std::nullopt;
    }
    std::string text;
    if (bound > kOffThreadBytes) {
        auto write = [&payload, bound] { return write_reply(payload, bound); };
        text = co_await util::run_blocking(response_workers(), std::move(write));
    } else {
        text = write_reply(payload, bound);
    }
    execution.memory.free(payload.body);
    if (payload.body_base64) execution.memory.free(*payload.body_base64);
    execution.response.reset();
    co_return text;
}

}  // namespace korvi::service::http_client_service
