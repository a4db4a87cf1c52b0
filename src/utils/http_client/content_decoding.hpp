#pragma once

#include "utils/http_client/response_memory.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Content decoders of executed requests: gzip, raw deflate and brotli, each
// bounded in output size and drawing its buffer from the response budget.
namespace korvi::http_client {

enum class Decoding {
    decoded,
    failed,         // not that coding, cut short, or beyond the output limit
    out_of_memory,  // the response budget had no room
};

// Whether a content-encoding value names one of the decoders (exact match).
bool has_decoder(std::string_view coding);

// Decodes wire by coding into out (emptied first). On anything but decoded,
// out is left empty and its room given back.
Decoding decode_content(std::string_view coding, std::string_view wire, std::string& out, std::uint64_t output_limit,
                        ResponseMemory& memory, std::uint64_t memory_limit);

}  // namespace korvi::http_client
