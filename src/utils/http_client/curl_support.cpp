#include "utils/http_client/curl_support.hpp"

#include <mutex>
#include <stdexcept>

namespace korvi::http_client {

void ensure_curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

CurlSlist slist_append(CurlSlist list, const std::string& item) {
    curl_slist* raw = curl_slist_append(list.get(), item.c_str());
    if (!raw) throw std::bad_alloc();
    list.release();
    return CurlSlist(raw);
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
    if (error_buffer && *error_buffer) return error_buffer;
    return curl_easy_strerror(code);
}

}  // namespace korvi::http_client
