#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The one budget of response data that all executions share: every buffer
// that holds part of a response takes its room here before it grows, so that
// many large responses at once end as errors instead of exhausting memory.
namespace korvi::http_client {

// One execution's share of the budget; what it holds goes back when it dies.
class ResponseMemory {
public:
    ResponseMemory() = default;
    ResponseMemory(ResponseMemory&& other) noexcept : held_(other.held_) { other.held_ = 0; }
    ResponseMemory& operator=(ResponseMemory&& other) noexcept;
    ResponseMemory(const ResponseMemory&) = delete;
    ResponseMemory& operator=(const ResponseMemory&) = delete;
    ~ResponseMemory() { release(); }

    // Takes n more bytes; false, taking nothing, when the budget (`limit` for
    // all shares together) has no room.
    bool take(std::size_t n, std::uint64_t limit);
    void give_back(std::size_t n);
    void release();
    std::size_t held() const { return held_; }

    // Grows s to hold at least n bytes, its growth taken first; false when
    // the budget has no room (s unchanged).
    bool reserve(std::string& s, std::size_t n, std::uint64_t limit);
    // Frees s and gives back what it held.
    void free(std::string& s);

private:
    std::size_t held_ = 0;
};

// Bytes held by all executions (for tests and benchmarks).
std::uint64_t response_memory_in_use();

// The failure text when the budget has no room.
std::string memory_limit_text(std::uint64_t limit);

}  // namespace korvi::http_client
