#pragma once

#include "models/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Request bodies of the request-execution routes.
namespace korvi::models {

struct HttpRequestPayload {
    std::string url;
    std::string method;
    TextMap headers;  // names and values as sent; absent means none
    std::optional<std::string> body;
    std::optional<std::uint64_t> timeout_ms;  // empty leaves the timeout to the route

    static const Record& record();
    static Decoded<HttpRequestPayload> deserialize(std::string_view body);
};

struct BenchmarkRequestPayload {
    HttpRequestPayload request;
    std::uint64_t total_requests = 0;  // bounded by the route, not here
    std::uint64_t concurrency = 0;

    static const Record& record();
    static Decoded<BenchmarkRequestPayload> deserialize(std::string_view body);
};

struct DiffRequestPayload {
    std::string previous_body;
    std::string current_body;
    std::optional<std::uint16_t> previous_status;
    std::optional<std::uint16_t> current_status;
    std::optional<std::uint64_t> previous_time_ms;
    std::optional<std::uint64_t> current_time_ms;
    std::optional<double> previous_size_kb;
    std::optional<double> current_size_kb;

    static const Record& record();
    static Decoded<DiffRequestPayload> deserialize(std::string_view body);
};

}  // namespace korvi::models
