#pragma once

#include "utils/http_client/response_memory.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The sending half of the outgoing client: one curl multi handle per
// io_context (each io_context runs on one worker thread), driven by that
// context's reactor and timers. Its connection cache is the pool that
// executions on that worker share. Every curl call of a handle runs on its
// worker, so none needs a lock.
namespace korvi::http_client {

struct OutgoingRequest {
    std::string method;  // upper case, token characters only
    std::string url;     // serialised, without fragment
    // The final header map as curl lines: "name: value", or "name;" for an
    // empty value.
    std::vector<std::string> header_lines;
    bool has_header_accept = false;
    bool has_header_content_type = false;
    bool has_header_expect = false;
    std::string body;  // sent when not empty
    std::uint64_t timeout_ms = 30'000;          // the whole transfer
    std::uint64_t connect_timeout_ms = 10'000;  // each connection's set-up
    // Without it the response body is only counted (body_bytes), never held.
    bool keep_body = true;
};

struct TransferOutcome {
    // The whole failure text; empty on success.
    std::string failure;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // the final head's
    std::string body;                                          // as received
    std::uint64_t body_bytes = 0;                              // as received, kept or not
    ResponseMemory memory;                                     // holds the body's room
    std::chrono::steady_clock::time_point head_at;             // the final head arrived
    std::chrono::steady_clock::time_point done_at;             // the body was complete
};

// Sends the request on the client of the calling coroutine's io_context
// (built at first use, rebuilt after a failed build) and waits for the whole
// response. Resumes on the caller's executor.
boost::asio::awaitable<TransferOutcome> transfer(OutgoingRequest request);

}  // namespace korvi::http_client
