#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The workspace event streams open at once, bounded over the whole server and
// per client address: the stream route is public, and every open stream holds
// a connection's descriptor for as long as its client likes.
namespace korvi::service::event_streams {

struct StreamBounds {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

// A quarter of the descriptors for streams; per address a sixteenth of those,
// at least 8 (one person's browser tabs), at most all of them.
StreamBounds stream_bounds_for(std::uint64_t descriptor_limit);
// The per-address bound that goes with a server-wide one.
std::size_t streams_per_address_for(std::size_t total);

// Process-wide; set at start-up (tests set small ones). Streams already open
// stay open when the bounds shrink.
void set_stream_bounds(StreamBounds bounds);
StreamBounds stream_bounds();

// One open stream's place; given back when it goes (on any thread).
class StreamSlot {
public:
    StreamSlot() = default;
    StreamSlot(StreamSlot&& other) noexcept : address_(std::move(other.address_)), held_(other.held_) {
        other.held_ = false;
    }
    StreamSlot& operator=(StreamSlot&& other) noexcept;
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    ~StreamSlot() { release(); }

    explicit operator bool() const { return held_; }

private:
    friend StreamSlot open_stream(std::string_view address, std::string& refusal);
    void release();
    std::string address_;
    bool held_ = false;
};

// A place for one more stream from `address`; an empty slot, with the
// refusal text set, when the server or that address has its most open.
StreamSlot open_stream(std::string_view address, std::string& refusal);

// Streams open over the whole server (tests).
std::size_t open_streams();

}  // namespace korvi::service::event_streams
