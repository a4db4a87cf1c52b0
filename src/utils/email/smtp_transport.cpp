#include "utils/email/smtp_transport.hpp"

#include "utils/http_client/curl_support.hpp"

#include <cstring>

namespace korvi::email {

namespace {

constexpr std::size_t kMaxIdleConnections = 4;

struct UploadCursor {
    const std::string* data;
    std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* cursor = static_cast<UploadCursor*>(user);
    // 10 bytes through a 4-byte buffer go out as 4, 4 and 2; after that n is 0, which tells
    // libcurl the upload has ended.
    std::size_t n = std::min(size * count, cursor->data->size() - cursor->offset);
    std::memcpy(buffer, cursor->data->data() + cursor->offset, n);
    cursor->offset += n;
    return n;
}

// libcurl hands the relay's response lines to the header callback; a line
// with a space after the code ends a reply, so the last such group is the
// relay's answer to the mail data.
struct ReplyCollector {
    std::vector<std::string> current;
    std::vector<std::string> last;
};

std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<ReplyCollector*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // "250-SIZE" goes on and "250 OK" ends the reply. A bare "250" has no fourth character and
    // ends it too.
    bool ends_reply = line.size() < 4 || line[3] == ' ';
    c->current.push_back(std::move(line));
    if (ends_reply) {
        c->last = std::move(c->current);
        // A moved-from vector has no guaranteed content, so it is emptied before the next reply.
        c->current.clear();
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

std::string render_reply(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (out.empty()) {
            // "250-2.0.0 Ok" followed by "250 queued" becomes "250 2.0.0 Ok queued": the code is
            // kept once and the dash turns into a space.
            out = line.size() >= 4 ? line.substr(0, 3) + " " + line.substr(4) : line;
        } else if (line.size() > 4) {
            out += ' ';
            out.append(line, 4);
        }
    }
    return out;
}

}  // namespace

OrError<std::shared_ptr<SmtpTransport>> SmtpTransport::build(SmtpTransportSettings settings) {
    http_client::ensure_curl_ready();
    CURLU* u = curl_url();
    if (!u) return std::string("out of memory");
    const char* scheme = settings.tls == SmtpTls::Implicit ? "smtps" : "smtp";
    std::string port = std::to_string(settings.port);
    CURLUcode rc = curl_url_set(u, CURLUPART_SCHEME, scheme, 0);
    if (rc == CURLUE_OK) rc = settings.host.empty() ? CURLUE_NO_HOST : curl_url_set(u, CURLUPART_HOST, settings.host.c_str(), 0);
    if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_PORT, port.c_str(), 0);
    char* url = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &url, 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    std::string text(url);
    curl_free(url);
    return std::make_shared<SmtpTransport>(std::move(settings), std::move(text));
}

SmtpTransport::SmtpTransport(SmtpTransportSettings settings, std::string url)
    : settings_(std::move(settings)), url_(std::move(url)) {}

SmtpTransport::~SmtpTransport() {
    for (void* h : idle_) curl_easy_cleanup(h);
}

void* SmtpTransport::take_handle() const {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The handle returned last goes out first, as its connection has been idle for the
            // shortest time.
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

void SmtpTransport::give_back(void* handle) const {
    std::lock_guard lock(mutex_);
    // The bound is on idle handles, not on sends in progress: if five finish together, the fifth
    // handle is closed.
    if (idle_.size() < kMaxIdleConnections) {
        idle_.push_back(handle);
        return;
    }
    curl_easy_cleanup(handle);
}

SmtpTransport::Reply SmtpTransport::send(const OutgoingMessage& message) const {
    http_client::CurlEasy easy(static_cast<CURL*>(take_handle()));
    if (!easy) return {false, "could not create a transfer handle"};
    CURL* h = easy.get();
    curl_easy_reset(h);

    char error_buffer[CURL_ERROR_SIZE] = {};
    UploadCursor cursor{&message.data};
    ReplyCollector reply;
    http_client::CurlSlist recipients = http_client::slist_append(nullptr, message.envelope_to);

    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings_.tls == SmtpTls::Implicit ? "smtps" : "smtp");
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.password.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, message.envelope_from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &cursor);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.data.size()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_reply);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings_.timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings_.timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; its pointers into our locals must not.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    if (rc != CURLE_OK) return {false, http_client::curl_error_text(rc, error_buffer)};
    std::string text = render_reply(reply.last);
    give_back(easy.release());
    return {true, text.empty() ? std::string("250") : text};
}

}  // namespace korvi::email
