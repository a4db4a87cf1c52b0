#include "utils/http_client/options.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace korvi::http_client {
namespace {

std::mutex options_mutex;
ClientOptions current_options;
std::atomic<std::uint64_t> generation{0};
std::atomic<std::uint16_t> own_port{0};

}  // namespace

TransferBounds transfer_bounds_for(std::uint64_t descriptor_limit) {
    TransferBounds bounds;
    bounds.total = std::max<std::size_t>(1, static_cast<std::size_t>(descriptor_limit / 8));
    bounds.per_user = transfers_per_user_for(bounds.total);
    return bounds;
}

std::size_t transfers_per_user_for(std::size_t total) {
    return std::min<std::size_t>(total, std::max<std::size_t>(kMinTransfersPerUser, total / 10));
}

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

ClientOptions client_options() {
    std::lock_guard lock(options_mutex);
    return current_options;
}

TransferBounds transfer_bounds() {
    std::lock_guard lock(options_mutex);
    return current_options.transfers;
}

void set_client_options(ClientOptions options) {
    std::lock_guard lock(options_mutex);
    current_options = std::move(options);
    generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t client_options_generation() { return generation.load(std::memory_order_acquire); }

void set_own_listening_port(std::uint16_t port) { own_port.store(port, std::memory_order_relaxed); }
std::uint16_t own_listening_port() { return own_port.load(std::memory_order_relaxed); }

}  // namespace korvi::http_client
