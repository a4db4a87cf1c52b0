/*
 * Holds what one outgoing request brought back, body and measurements together, and writes it as
 * JSON.
 */
#pragma once

#include "json/writer.hpp"
#include "models/replies/response_metrics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvi::models {

// The reply of executing one outgoing request.
struct HttpResponsePayload {
    std::uint16_t status = 0;
    std::string status_text;
    std::uint64_t time_ms = 0;
    double size_kb = 0;
    // Optional, unlike size_kb, so a missing raw size can be told from 0.
    std::optional<double> raw_size_kb;
    std::optional<std::string> content_encoding;
    std::optional<ResponseMetrics> metrics;
    // The map does not keep the order in which the headers arrived.
    std::unordered_map<std::string, std::string> headers;  // one text per header name
    std::string body;
    bool is_json = false;
    std::optional<std::string> body_base64;

    void serialize(json::Writer& w) const;
    // Needs the object that serialize has opened.
    void serialize_metrics_field(json::Writer& w) const;
};

}  // namespace korvi::models
