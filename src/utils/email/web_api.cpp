#include "utils/email/web_api.hpp"

#include "error/app_error.hpp"
#include "utils/http_status.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "utils/email/api_post.hpp"
#include "utils/email/blocking.hpp"
#include "utils/email/email_log.hpp"
#include "utils/email/email_settings.hpp"
#include "utils/offload.hpp"

#include <curl/curl.h>

#include <memory>

namespace korvi::email {
namespace {

// What differs between the two providers.
struct Provider {
    std::string_view word;          // "resend"
    std::string_view log_tag;       // "[EMAIL RESEND]"
    std::string_view key_setting;   // "RESEND_API_KEY"
    std::string_view base_setting;  // "RESEND_API_BASE_URL"
    std::string_view path;          // "/emails"
    std::string_view connect_error; // "Failed to connect to Resend API: "
    std::string_view api_error;     // "Resend API error: "
    // Points to the member of MailSettings that holds this provider's address, so deliver needs no
    // branch to read it.
    std::optional<std::string> MailSettings::*base_url;
};

constexpr Provider kResend{
    .word = "resend",
    .log_tag = "[EMAIL RESEND]",
    .key_setting = "RESEND_API_KEY",
    .base_setting = "RESEND_API_BASE_URL",
    .path = "/emails",
    .connect_error = "Failed to connect to Resend API: ",
    .api_error = "Resend API error: ",
    .base_url = &MailSettings::resend_api_base_url,
};
constexpr Provider kSendGrid{
    .word = "sendgrid",
    .log_tag = "[EMAIL SENDGRID]",
    .key_setting = "SENDGRID_API_KEY",
    .base_setting = "SENDGRID_API_BASE_URL",
    .path = "/v3/mail/send",
    .connect_error = "Failed to connect to SendGrid: ",
    .api_error = "SendGrid API error: ",
    .base_url = &MailSettings::sendgrid_api_base_url,
};

// Takes the host as text and resolves nothing. IPv6 is accepted with and without brackets, as
// libcurl's URL parser keeps them.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form
    if (host.substr(0, 4) != "127.") return false;
    int dots = 0;
    for (char c : host) {
        // Digits and dots only, since a name like "127.example" also starts with "127." but can
        // point to another machine.
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// Rust's debug form of an optional text: None, or Some("…") with escapes.
std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += "\")";
    return out;
}

// The path starts with a slash, so trailing ones are dropped from the base: "host/api//" and
// "/emails" give "host/api/emails".
std::string endpoint_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += path;
    return base;
}

// Key and base address are checked before anything is sent or logged.
boost::asio::awaitable<Delivery> deliver(const Provider& p, std::optional<std::string> key, std::string request_body,
                                         std::string_view to) {
    if (!key) throw AppError::internal(std::string(p.key_setting) + " is not configured in .env");
    std::optional<std::string> base_url = mail_settings_from_env().*p.base_url;
    if (!base_url) throw AppError::internal(std::string(p.base_setting) + " is not configured in .env");
    if (!acceptable_api_base_url(*base_url))
        throw AppError::internal(std::string(p.base_setting) + " must be an https address (http only to loopback)");

    std::string url = endpoint_url(*base_url, p.path);
    std::string ca_file = delivery_endpoints().ca_file;
    ApiResponse r = co_await util::run_blocking(mail_worker_pool(),
                                                [&]() { return post_json(url, *key, request_body, ca_file); });

    if (!r.responded) {
        email_log()->warn("{} Network error: {}", p.log_tag, r.error);
        throw AppError::internal(std::string(p.connect_error) + r.error);
    }
    if (r.status < 200 || r.status > 299) {
        email_log()->warn("{} Error {}: {}", p.log_tag, util::status_line_text(static_cast<int>(r.status)), r.body);
        throw AppError::internal(std::string(p.api_error) + r.body);
    }
    // Resend names the message in its JSON answer, SendGrid in a header.
    std::optional<std::string> id = p.word == kResend.word
                                        ? (r.body_readable ? resend_message_id(r.body) : std::nullopt)
                                        : r.message_id_header;
    email_log()->info("{} Sent to {} (ID: {})", p.log_tag, to, debug_optional(id));
    co_return Delivery{true, "Email sent successfully to " + std::string(to), std::move(id), std::string(p.word)};
}

}  // namespace

bool acceptable_api_base_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return false;
    // Frees the URL handle on every return below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
    std::string text(url);
    // With flags 0 libcurl guesses no scheme, so an address without one is refused.
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = false;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string_view s(scheme);
        // Must be worked out before curl_free, because s only views the scheme string. Both
        // strings belong to the caller, and curl_free accepts the null left by a failed get.
        ok = s == "https" || (s == "http" && is_loopback_host(host));
    }
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// The sender is one string, name first and address in angle brackets. The html flag picks the
// member name, so a body is sent as "html" or "text" and not as both.
std::string resend_request_body(std::string_view to, std::string_view subject, std::string_view body, bool html,
                                const config::EmailConfig& cfg) {
    json::Writer w;
    w.begin_object();
    w.key("from").string(cfg.smtp_from_name + " <" + cfg.smtp_from_email + ">");
    w.key("to").begin_array().string(to).end_array();
    w.key("subject").string(subject);
    w.key(html ? "html" : "text").string(body);
    w.end_object();
    return std::move(w).take();
}

// Recipients sit one level down, in an array of objects inside the single "personalizations"
// entry. Here the html flag picks a MIME type, while the text stays under "value".
std::string sendgrid_request_body(std::string_view to, std::string_view subject, std::string_view body, bool html,
                                  const config::EmailConfig& cfg) {
    json::Writer w;
    w.begin_object();
    w.key("personalizations").begin_array().begin_object();
    w.key("to").begin_array().begin_object().key("email").string(to).end_object().end_array();
    w.end_object().end_array();
    w.key("from").begin_object().key("email").string(cfg.smtp_from_email).key("name").string(cfg.smtp_from_name).end_object();
    w.key("subject").string(subject);
    w.key("content").begin_array().begin_object();
    w.key("type").string(html ? "text/html" : "text/plain");
    w.key("value").string(body);
    w.end_object().end_array();
    w.end_object();
    return std::move(w).take();
}

// Walks the top-level members by hand and skips the values it does not need. A parse error gives
// no id rather than an exception, as the mail is already out by then.
std::optional<std::string> resend_message_id(std::string_view body) {
    try {
        json::Reader r(body);
        if (r.peek() != '{') return std::nullopt;
        std::optional<std::string> id;
        std::string scratch;
        r.enter();
        r.bump();
        bool first = true;
        while (r.peek() != '}') {
            if (!first) {
                if (r.peek() != ',') return std::nullopt;
                r.bump();
            }
            first = false;
            // Also rejects a trailing comma, since the closing brace is then found where a key is
            // due.
            if (r.peek() != '"') return std::nullopt;
            // Copied because scratch is handed to the reader again for the value.
            std::string key(r.string(scratch));
            if (r.peek() != ':') return std::nullopt;
            r.bump();
            if (key == "id") {
                if (r.peek() == '"') {
                    id = std::string(r.string(scratch));
                    continue;
                }
                // With {"id":"a","id":7} the first member sets "a" and the second clears it, so
                // the result is empty.
                id.reset();  // the last "id" member decides
            }
            r.skip_value();
        }
        r.bump();
        r.leave();
        if (r.peek() != -1) return std::nullopt;  // not one JSON value
        return id;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

boost::asio::awaitable<Delivery> deliver_via_resend(std::string_view to, std::string_view subject,
                                                    std::string_view body, bool html, const config::EmailConfig& cfg) {
    return deliver(kResend, cfg.resend_api_key, resend_request_body(to, subject, body, html, cfg), to);
}

boost::asio::awaitable<Delivery> deliver_via_sendgrid(std::string_view to, std::string_view subject,
                                                      std::string_view body, bool html,
                                                      const config::EmailConfig& cfg) {
    return deliver(kSendGrid, cfg.sendgrid_api_key, sendgrid_request_body(to, subject, body, html, cfg), to);
}

}  // namespace korvi::email
