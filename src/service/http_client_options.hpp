#pragma once

#include <cstdint>
#include <string>

// Settings of the outgoing HTTP client that are not the user's to choose.
// Process-wide; the defaults are the production values, tests set small ones.
namespace korvi::service::http_client_service {

struct ClientOptions {
    // A response body beyond this many bytes as received ends the execution.
    std::uint64_t body_limit = 16 * 1024 * 1024;
    // Decoding stops past this many bytes and counts as a failed decoding.
    std::uint64_t decoded_limit = 64 * 1024 * 1024;
    // Response data of all executions together: wire and decoded bodies,
    // base64 and body texts, reply texts.
    std::uint64_t memory_limit = 512 * 1024 * 1024;
    // Certificate authorities in a PEM file instead of the system store (tests).
    std::string ca_file;
};

ClientOptions client_options();
// Takes effect for clients built afterwards: per-worker clients are rebuilt
// at their next use.
void set_client_options(ClientOptions options);
// Bumped by every set_client_options call.
std::uint64_t client_options_generation();

// The port this server listens on; connections to it on a local address are
// refused. 0 refuses nothing.
void set_own_listening_port(std::uint16_t port);
std::uint16_t own_listening_port();

}  // namespace korvi::service::http_client_service
