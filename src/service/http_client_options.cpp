/*
 * Holds the process-wide client options behind a mutex, with a change counter and the server's own
 * port as atomics that are read without it.
 */
#include "service/http_client_options.hpp"

#include <atomic>
#include <mutex>

namespace korvi::service::http_client_service {
namespace {

std::mutex options_mutex;
ClientOptions current_options;
std::atomic<std::uint64_t> generation{0};
std::atomic<std::uint16_t> own_port{0};

}  // namespace

ClientOptions client_options() {
    std::lock_guard lock(options_mutex);
    return current_options;
}

void set_client_options(ClientOptions options) {
    std::lock_guard lock(options_mutex);
    current_options = std::move(options);
    // Raised after the new options are stored, so a reader that sees the new number also gets
    // these options or later ones.
    generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t client_options_generation() { return generation.load(std::memory_order_acquire); }

void set_own_listening_port(std::uint16_t port) { own_port.store(port, std::memory_order_relaxed); }
std::uint16_t own_listening_port() { return own_port.load(std::memory_order_relaxed); }

}  // namespace korvi::service::http_client_service
