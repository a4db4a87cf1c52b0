#pragma once

#include "json/writer.hpp"

#include <string>

namespace korvi::models {

// The generated snippets of one request, one per target.
struct CodeSnippetsPayload {
    std::string curl;
    std::string javascript_fetch;
    std::string javascript_axios;
    std::string python_requests;
    std::string python_httpx;
    std::string go_native;
    std::string rust_reqwest;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
