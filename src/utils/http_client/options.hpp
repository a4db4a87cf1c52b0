#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Settings of the outgoing HTTP client that are not the user's to choose.
// Process-wide; the defaults are the production values, tests set small ones.
namespace korvi::http_client {

// The most outgoing transfers in flight at once, over the whole server and
// per signed-in user; past them an execution waits for a slot in arrival
// order within its own timeout, or, when as many wait already, is refused.
struct TransferBounds {
    std::size_t total = 0;
    std::size_t per_user = 0;
};

// The fewest transfers one user may have in flight: one benchmark's fifty
// runs at once.
inline constexpr std::size_t kMinTransfersPerUser = 50;

// The bounds for a process that may open `descriptor_limit` files: an eighth
// of them for transfers (a transfer may hold three while curl resolves its
// host), a tenth of that per user but never fewer than kMinTransfersPerUser.
TransferBounds transfer_bounds_for(std::uint64_t descriptor_limit);
// The per-user bound that goes with a server-wide one.
std::size_t transfers_per_user_for(std::size_t total);

// This process's limit on open files (the soft RLIMIT_NOFILE).
std::uint64_t descriptor_limit();

struct ClientOptions {
    // A response body beyond this many bytes as received ends the execution.
    std::uint64_t body_limit = 16 * 1024 * 1024;
    // Decoding stops past this many bytes and counts as a failed decoding.
    std::uint64_t decoded_limit = 64 * 1024 * 1024;
    // Response data of all executions together: wire and decoded bodies,
    // base64 and body texts, reply texts.
    std::uint64_t memory_limit = 512 * 1024 * 1024;
    // The longest timeout a request may ask for; the connect phase's own bound
    // (each within the request's timeout).
    std::uint64_t max_timeout_ms = 300'000;
    std::uint64_t connect_timeout_ms = 10'000;
    TransferBounds transfers = transfer_bounds_for(descriptor_limit());
    // Certificate authorities in a PEM file instead of the system store (tests).
    std::string ca_file;
};

ClientOptions client_options();
// The transfer bounds alone, without copying the rest.
TransferBounds transfer_bounds();
// Takes effect for clients built afterwards: per-worker clients are rebuilt
// at their next use. The transfer bounds count from the next execution on.
void set_client_options(ClientOptions options);
// Bumped by every set_client_options call.
std::uint64_t client_options_generation();

// The port this server listens on; connections to it on a local address are
// refused. 0 refuses nothing.
void set_own_listening_port(std::uint16_t port);
std::uint16_t own_listening_port();

}  // namespace korvi::http_client
