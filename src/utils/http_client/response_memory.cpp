#include "utils/http_client/response_memory.hpp"

#include <algorithm>
#include <atomic>

namespace korvi::http_client {
namespace {

std::atomic<std::uint64_t> in_use{0};

// Heap bytes of a string (none while it fits its inline buffer).
std::size_t heap_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }

}  // namespace

ResponseMemory& ResponseMemory::operator=(ResponseMemory&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool ResponseMemory::take(std::size_t n, std::uint64_t limit) {
    std::uint64_t used = in_use.load(std::memory_order_relaxed);
    do {
        if (n > limit || used > limit - n) return false;
    } while (!in_use.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    held_ += n;
    return true;
}

void ResponseMemory::give_back(std::size_t n) {
    n = std::min(n, held_);
    held_ -= n;
    in_use.fetch_sub(n, std::memory_order_relaxed);
}

void ResponseMemory::release() { give_back(held_); }

bool ResponseMemory::reserve(std::string& s, std::size_t n, std::uint64_t limit) {
    if (n <= s.capacity()) return true;
    // While the bytes move, the old buffer and the new one both exist; the
    // library may round a growth up to twice the old capacity.
    const std::size_t before = heap_bytes(s);
    const std::size_t worst = std::max(n, 2 * s.capacity()) + 1;
    if (!take(worst, limit)) return false;
    s.reserve(n);
    // Now held: the new buffer only.
    const std::size_t now = heap_bytes(s);
    if (now > worst) take(now - worst, UINT64_MAX);  // allocated already: counted whatever the limit
    give_back(before + (worst > now ? worst - now : 0));
    return true;
}

void ResponseMemory::free(std::string& s) {
    give_back(heap_bytes(s));
    std::string().swap(s);
}

std::uint64_t response_memory_in_use() { return in_use.load(std::memory_order_relaxed); }

std::string memory_limit_text(std::uint64_t limit) {
    return "Failed to read response body: response memory limit of " + std::to_string(limit) + " bytes reached";
}

}  // namespace korvi::http_client
