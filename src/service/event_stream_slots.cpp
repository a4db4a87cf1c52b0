#include "service/event_stream_slots.hpp"

#include "utils/http_client/options.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace korvi::service::event_streams {
namespace {

struct Open {
    std::mutex mutex;
    StreamBounds bounds = stream_bounds_for(http_client::descriptor_limit());
    std::size_t total = 0;
    std::unordered_map<std::string, std::size_t> by_address;
};

Open& open() {
    static Open instance;
    return instance;
}

}  // namespace

StreamBounds stream_bounds_for(std::uint64_t descriptor_limit) {
    StreamBounds bounds;
    bounds.total = std::max<std::size_t>(1, static_cast<std::size_t>(descriptor_limit / 4));
    bounds.per_address = streams_per_address_for(bounds.total);
    return bounds;
}

std::size_t streams_per_address_for(std::size_t total) { return std::min(total, std::max<std::size_t>(8, total / 16)); }

void set_stream_bounds(StreamBounds bounds) {
    std::lock_guard lock(open().mutex);
    open().bounds = bounds;
}

StreamBounds stream_bounds() {
    std::lock_guard lock(open().mutex);
    return open().bounds;
}

StreamSlot& StreamSlot::operator=(StreamSlot&& other) noexcept {
    if (this != &other) {
        release();
        address_ = std::move(other.address_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void StreamSlot::release() {
    if (!held_) return;
    held_ = false;
    Open& o = open();
    std::lock_guard lock(o.mutex);
    --o.total;
    auto it = o.by_address.find(address_);
    if (it != o.by_address.end() && --it->second == 0) o.by_address.erase(it);
}

StreamSlot open_stream(std::string_view address, std::string& refusal) {
    StreamSlot slot;
    Open& o = open();
    std::lock_guard lock(o.mutex);
    if (o.total >= o.bounds.total) {
        refusal = "Too many event streams are open (at most " + std::to_string(o.bounds.total) + "); try again later.";
        return slot;
    }
    std::size_t& from_address = o.by_address[std::string(address)];
    if (from_address >= o.bounds.per_address) {
        refusal = "Too many event streams are open from this address (at most " +
                  std::to_string(o.bounds.per_address) + "); try again later.";
        if (from_address == 0) o.by_address.erase(std::string(address));
        return slot;
    }
    ++from_address;
    ++o.total;
    slot.address_ = std::string(address);
    slot.held_ = true;
    return slot;
}

std::size_t open_streams() {
    std::lock_guard lock(open().mutex);
    return open().total;
}

}  // namespace korvi::service::event_streams
