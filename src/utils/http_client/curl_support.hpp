#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace korvi::http_client {

// curl_global_init, once per process, before the first handle.
void ensure_curl_ready();

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

CurlSlist slist_append(CurlSlist list, const std::string& item);

// curl's detail text when it wrote one, else the text of the code.
std::string curl_error_text(CURLcode code, const char* error_buffer);

}  // namespace korvi::http_client
