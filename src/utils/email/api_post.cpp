/*
 * Sends one JSON POST over a libcurl handle made for that call and reports the outcome as an
 * ApiResponse. A failed transfer leaves responded false and sets the error text; an HTTP answer of
 * any status sets responded, so judging the status is left to the caller. The body collects in a
 * sink on this function's stack.
 */
#include "utils/email/api_post.hpp"

#include "utils/ascii.hpp"
#include "utils/http_client/curl_support.hpp"

namespace korvi::email {

namespace {

constexpr std::size_t kMaxResponseBytes = 1 << 20;

// Once raised, overflow stays up. A later, smaller chunk may still fit and be appended after a
// gap, so data is meaningful only while the flag is down.
struct BodySink {
    std::string data;
    bool overflow = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t n = size * count;
    if (sink->data.size() + n > kMaxResponseBytes)
        sink->overflow = true;
    else
        sink->data.append(data, n);
    return n;  // keep reading, so that a big answer still counts as an answer
}

}  // namespace

ApiResponse post_json(const std::string& url, const std::string& bearer_key, const std::string& json_body,
                      const std::string& ca_file) {
    http_client::ensure_curl_ready();
    ApiResponse out;
    http_client::CurlEasy easy(curl_easy_init());
    if (!easy) {
        out.error = "could not create a transfer handle";
        return out;
    }
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    BodySink sink;
    http_client::CurlSlist headers = http_client::slist_append(nullptr, "Authorization: Bearer " + bearer_key);
    headers = http_client::slist_append(std::move(headers), "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before a large body.
    headers = http_client::slist_append(std::move(headers), "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so json_body must stay unchanged until the
    // transfer ends. The explicit size below lets a body with NUL bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        out.error = http_client::curl_error_text(rc, error_buffer);
        return out;
    }
    out.responded = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body_readable = !sink.overflow;
    if (out.body_readable) out.body = std::move(sink.data);
    curl_header* header = nullptr;
    // Index 0 is the first header of that name, and -1 picks the last request of the transfer. The
    // value belongs to the handle, so it is copied before easy is destroyed.
    if (curl_easy_header(h, "X-Message-Id", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        util::is_header_text(header->value))
        out.message_id_header = header->value;
    return out;
}

}  // namespace korvi::email
