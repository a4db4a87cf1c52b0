#pragma once

#include "models/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::models {

// One request that the client executed, to be kept in the history.
struct CreateHistoryDto {
    std::string user_id;
    std::string method;
    std::string url;
    std::optional<std::int32_t> status;
    std::optional<std::string> status_text;
    std::optional<std::int64_t> time_ms;
    std::optional<double> size_kb;
    std::optional<std::string> headers;  // one text, as the client formats it
    std::optional<std::string> body_content;
    std::optional<std::string> response_body;

    static const Record& record();
    static Decoded<CreateHistoryDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
