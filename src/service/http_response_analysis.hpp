#pragma once

#include "models/replies/http_response_payload.hpp"
#include "utils/http_client/options.hpp"
#include "utils/http_client/response_memory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The response half of an execution: status text, header figures, decoding,
// sizes, timing split, security grade and body text, from what was received.
// Byte counts are those of the request and response as this program sees
// them, not of the wire.
namespace korvi::service::http_client_service {

// What the request half hands on.
struct RequestFigures {
    std::string host;  // empty when the URL has none; IPv6 in brackets
    std::uint16_t port = 0;
    bool https = false;
    std::uint64_t head_bytes = 0;  // request line and header block
    std::uint64_t body_bytes = 0;
    std::uint64_t lookup_ms = 0;
};

struct ReceivedResponse {
    std::uint16_t status = 0;
    // The final head's header lines in arrival order, values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as received, still encoded
    std::uint64_t ttfb_ms = 0;
    std::uint64_t download_ms = 0;
};

// The registered reason phrase; "OK" for other 2xx codes, else "Error".
std::string_view status_text(std::uint16_t status);

models::ResponseTiming split_timing(std::uint64_t lookup_ms, std::uint64_t ttfb_ms, std::uint64_t download_ms,
                                    bool https);

// Standard base64 with padding, no line breaks.
std::string encode_base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
std::size_t base64_size(std::size_t n);

// The text with each invalid UTF-8 sequence (maximal subpart) as U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string& out, std::string_view bytes);
std::size_t lossy_utf8_size(std::string_view bytes);

// Whether the text is exactly one JSON value with JSON white space around it,
// within the reader's nesting limit; numbers must fit a double.
bool is_json_text(std::string_view text);

// The coding analyse_response will decode the body by (its first
// content-encoding, when that names a decoder exactly); nothing otherwise.
std::optional<std::string_view> decoded_coding(const ReceivedResponse& response);

// The reply from the response, its buffers drawn from memory; nothing when
// the budget has no room.
std::optional<models::HttpResponsePayload> analyse_response(const RequestFigures& request, ReceivedResponse response,
                                                            http_client::ResponseMemory& memory,
                                                            const http_client::ClientOptions& options);

}  // namespace korvi::service::http_client_service
