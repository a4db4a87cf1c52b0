#include "service/http_response_analysis.hpp"

#include "utils/ascii.hpp"
#include "utils/http_client/content_decoding.hpp"
#include "utils/http_status.hpp"
#include "json/reader.hpp"

#include <cmath>
#include <vector>

namespace korvi::service::http_client_service {

// The outgoing client's decoders and response budget.
using http_client::ClientOptions;
using http_client::decode_content;
using http_client::Decoding;
using http_client::has_decoder;
using http_client::memory_limit_text;
using http_client::ResponseMemory;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Binary bodies travel as base64, their text cut to the first 1024 bytes.
bool is_binary(const std::string* content_type, std::string_view body) {
    if (content_type && content_type->find("application/pdf") != std::string::npos) return true;
    // The signature wins over the declared type: a body starting with %PDF- is binary even when
    // sent as text/plain.
    if (starts_with(body, "%PDF-")) return true;
    if (!content_type) return false;
    return starts_with(*content_type, "image/") || starts_with(*content_type, "audio/") ||
           starts_with(*content_type, "video/");
}

constexpr std::string_view kSecurityHeaders[] = {"strict-transport-security", "content-security-policy",
                                                 "x-content-type-options", "x-frame-options"};

// The keys of headers must already be lower case, as the lookups are exact.
models::ResponseSecurity grade(const RequestFigures& request, const std::unordered_map<std::string, std::string>& headers) {
    models::ResponseSecurity s;
    s.is_https = request.https;
    s.protocol = request.https ? "TLSv1.3 / HTTPS" : "HTTP/1.1 (Plaintext)";
    s.host = request.host;
    s.port = request.port;
    s.hsts_enabled = headers.contains("strict-transport-security");
    s.security_grade = !request.https ? "Insecure (HTTP)" : s.hsts_enabled ? "A+" : "A";
    for (std::string_view name : kSecurityHeaders)
        if (auto it = headers.find(std::string(name)); it != headers.end()) s.security_headers.emplace(name, it->second);
    return s;
}

}  // namespace

std::string_view status_text(std::uint16_t status) {
    // A status without a known phrase gets "OK" in the 200 to 299 range and "Error" elsewhere.
    return util::reason_phrase(status).value_or(status >= 200 && status <= 299 ? "OK" : "Error");
}

models::ResponseTiming split_timing(std::uint64_t lookup_ms, std::uint64_t t, std::uint64_t download_ms, bool https) {
    // Fixed shares of the time to the first byte; nothing below the client is measured.
    models::ResponseTiming timing;
    timing.dns_lookup_ms = lookup_ms;
    if (t <= 10) {
        timing.tcp_connect_ms = 1;
        timing.ttfb_ms = t;
    } else if (t <= 30 || !https) {
        // The last part takes the rounding remainder, so the two add up to t: 20 gives 6 and 14.
        timing.tcp_connect_ms = t / 3;
        timing.ttfb_ms = t - t / 3;
    } else {
        // For t = 103 this gives 25, 25 and 53. The other branches leave the TLS share unset.
        timing.tcp_connect_ms = t / 4;
        timing.tls_handshake_ms = t / 4;
        timing.ttfb_ms = t - 2 * (t / 4);
    }
    timing.download_ms = download_ms == 0 ? 1 : download_ms;
    timing.total_ms = t + download_ms;
    return timing;
}

// Rounds up to whole groups of three: 0 bytes give 0, 1 to 3 give 4, and 4 give 8.
std::size_t base64_size(std::size_t n) { return 4 * ((n + 2) / 3); }

void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + base64_size(bytes.size()));
    // Taken after the resize, which can move the storage; text already in out stays in front.
    char* w = out.data() + start;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        *w++ = alphabet[v >> 18];
        *w++ = alphabet[(v >> 12) & 63];
        *w++ = alphabet[(v >> 6) & 63];
        *w++ = alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // Missing bytes count as zero bits and their characters become '='. The single byte 'M'
        // (0x4D) gives indexes 19 and 16, so "TQ==".
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
        *w++ = alphabet[v >> 18];
        *w++ = alphabet[(v >> 12) & 63];
        *w++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

// Must walk the bytes exactly as append_lossy_utf8 does, because callers reserve this size
// beforehand. An invalid run costs 3 bytes, the length of U+FFFD, whatever its own length.
std::size_t lossy_utf8_size(std::string_view bytes) {
    std::size_t size = 0;
    while (!bytes.empty()) {
        bool valid = false;
        std::size_t n = json::utf8_sequence(bytes, valid);
        size += valid ? n : 3;
        bytes.remove_prefix(n);
    }
    return size;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        bool valid = false;
        std::size_t n = json::utf8_sequence(bytes, valid);
        if (valid) out.append(bytes.data(), n);
        else out += "\xEF\xBF\xBD";
        bytes.remove_prefix(n);
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(lossy_utf8_size(bytes));
    append_lossy_utf8(out, bytes);
    return out;
}

// Checks syntax without building a tree. Nesting is kept in a vector instead of recursion, so deep
// input does not use up the call stack. For {"a":[1]} the stack goes object, array, then empties
// at ']' and '}', and the end of the text decides the answer.
bool is_json_text(std::string_view text) {
    // Most text bodies fail at their first byte: no reader, no exception.
    auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return false;
    if (std::string_view("{[\"-0123456789tfn").find(text[first]) == std::string_view::npos) return false;
    json::Reader r(text);
    std::string scratch;
    std::vector<bool> open;  // per open container: true for an object
    // Reads a key and its colon, leaving the reader at the member's value.
    auto member_key = [&] {
        if (r.peek() != '"') r.fail(json::Code::key_must_be_string);
        r.string(scratch);
        if (r.peek() != ':') r.fail(json::Code::expected_colon);
        r.bump();
    };
    try {
        for (;;) {
            // One value; a container that opens goes on the stack.
            switch (r.peek()) {
                case '{':
                    r.enter();
                    r.bump();
                    // Empty containers are closed here, since they have no key or value for the
                    // code below to read.
                    if (r.peek() == '}') {
                        r.bump();
                        r.leave();
                    } else {
                        member_key();
                        open.push_back(true);
                        continue;
                    }
                    break;
                case '[':
                    r.enter();
                    r.bump();
                    if (r.peek() == ']') {
                        r.bump();
                        r.leave();
                    } else {
                        open.push_back(false);
                        continue;
                    }
                    break;
                case '"': r.string(scratch); break;
                case 'n': r.literal("null"); break;
                case 't': r.literal("true"); break;
                case 'f': r.literal("false"); break;
                case '-': case '0': case '1': case '2': case '3': case '4':
                case '5': case '6': case '7': case '8': case '9': r.number(); break;
                default: r.fail(json::Code::expected_value);
            }
            // Close what the value ended, up to the next member or element.
            for (;;) {
                // The outermost value is done, so only the end of the text may follow: "1 2" is no
                // JSON.
                if (open.empty()) return r.peek() == -1;
                int c = r.peek();
                if (c == ',') {
                    // A comma commits to another entry, so {"a":1,} fails in member_key and [1,]
                    // fails on the next value.
                    r.bump();
                    if (open.back()) member_key();
                    break;
                }
                if (c != (open.back() ? '}' : ']')) return false;
                r.bump();
                r.leave();
                open.pop_back();
            }
        }
    } catch (const json::Error&) {
        return false;
    }
}

std::optional<std::string_view> decoded_coding(const ReceivedResponse& response) {
    if (response.body.empty()) return std::nullopt;
    for (const auto& [name, value] : response.headers)
        if (ascii_lower(name) == "content-encoding") {
            if (util::is_header_text(value) && has_decoder(value)) return value;
            return std::nullopt;
        }
    return std::nullopt;
}

std::optional<models::HttpResponsePayload> analyse_response(const RequestFigures& request, ReceivedResponse response,
                                                            ResponseMemory& memory, const ClientOptions& options) {
    models::HttpResponsePayload reply;
    reply.status = response.status;
    reply.status_text = status_text(response.status);

    // "HTTP/1.1 {status} {text}\r\n", whatever version was spoken.
    std::uint64_t head_bytes = 9 + std::to_string(response.status).size() + 1 + reply.status_text.size() + 2;
    std::optional<std::string> content_encoding;
    bool coding_seen = false;
    for (auto& [name, value] : response.headers) {
        head_bytes += name.size() + value.size() + 4;
        std::string key = ascii_lower(name);
        if (key == "content-encoding" && !coding_seen) {
            coding_seen = true;
            if (util::is_header_text(value)) content_encoding = value;
        }
        if (util::is_header_text(value)) reply.headers.insert_or_assign(std::move(key), std::move(value));
    }
    head_bytes += 2;

    const std::uint64_t wire_bytes = response.body.size();
    std::string decoded;
    bool decoded_apart = false;
    if (content_encoding && has_decoder(*content_encoding)) {
        switch (decode_content(*content_encoding, response.body, decoded, options.decoded_limit, memory,
                               options.memory_limit)) {
            case Decoding::decoded:
                decoded_apart = true;
                memory.free(response.body);
                break;
            case Decoding::failed: break;
            case Decoding::out_of_memory: return std::nullopt;
        }
    }
    if (!decoded_apart) decoded = std::move(response.body);
    const std::uint64_t decoded_bytes = decoded.size();

    reply.time_ms = response.ttfb_ms + response.download_ms;
    reply.size_kb = round_to(static_cast<double>(head_bytes + wire_bytes) / 1024, 100);
    reply.raw_size_kb = round_to(static_cast<double>(decoded_bytes) / 1024, 100);
    reply.content_encoding = content_encoding;

    models::ResponseMetrics& m = reply.metrics.emplace();
    m.total_response_bytes = head_bytes + wire_bytes;
    m.response_headers_bytes = head_bytes;
    m.response_body_wire_bytes = wire_bytes;
    m.response_body_uncompressed_bytes = decoded_bytes;
    m.compression_type = content_encoding;
    if (decoded_bytes > wire_bytes)
        m.compression_ratio_percent =
            std::round((1 - static_cast<double>(wire_bytes) / static_cast<double>(decoded_bytes)) * 100);
    m.total_request_bytes = request.head_bytes + request.body_bytes;
    m.request_headers_bytes = request.head_bytes;
    m.request_body_bytes = request.body_bytes;
    if (reply.time_ms > 0)
        m.download_speed_kbps = round_to(static_cast<double>(head_bytes + wire_bytes) / 1024 /
                                             (static_cast<double>(reply.time_ms) / 1000),
                                         10);
    m.timing = split_timing(request.lookup_ms, response.ttfb_ms, response.download_ms, request.https);
    m.security = grade(request, reply.headers);

    auto content_type = reply.headers.find("content-type");
    const bool binary = is_binary(content_type == reply.headers.end() ? nullptr : &content_type->second, decoded);
    const bool text = !binary && json::valid_utf8(decoded);
    if (text) {
        reply.body = std::move(decoded);
        reply.is_json = is_json_text(reply.body);
        return reply;
    }
    std::string_view shown = binary ? std::string_view(decoded).substr(0, 1024) : std::string_view(decoded);
    std::string base64, body;
    if (!memory.reserve(base64, base64_size(decoded.size()), options.memory_limit) ||
        !memory.reserve(body, lossy_utf8_size(shown), options.memory_limit))
        return std::nullopt;
    append_base64(base64, decoded);
    append_lossy_utf8(body, shown);
    memory.free(decoded);
    reply.body_base64 = std::move(base64);
    reply.body = std::move(body);
    reply.is_json = !binary && is_json_text(reply.body);
    return reply;
}

}  // namespace korvi::service::http_client_service
