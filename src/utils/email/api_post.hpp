#pragma once

#include <optional>
#include <string>

namespace korvi::email {

struct ApiResponse {
    bool responded = false;    // false: no HTTP response at all
    std::string error;         // the client's error text when !responded
    long status = 0;
    std::string body;
    bool body_readable = false;  // false when the body was cut at the size bound
    std::optional<std::string> message_id_header;  // first X-Message-Id, visible text only
};

// Blocking POST of a JSON body with a bearer key, restricted to http and
// https, no redirects followed, the answer bounded in size.
ApiResponse post_json(const std::string& url, const std::string& bearer_key, const std::string& json_body,
                      const std::string& ca_file);

}  // namespace korvi::email
