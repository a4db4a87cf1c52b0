#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The places of outgoing transfers in flight, bounded over the whole server
// and per user (ClientOptions::transfers), so that no caller holds more
// sockets than the server can give. Every execution, a benchmark's runs too,
// takes one before it connects and gives it back when its transfer is over.
namespace korvi::http_client {

// One transfer's place; given back when it goes (on any thread).
class TransferSlot {
public:
    TransferSlot() = default;
    TransferSlot(TransferSlot&& other) noexcept : user_(other.user_) { other.user_ = nullptr; }
    TransferSlot& operator=(TransferSlot&& other) noexcept;
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    ~TransferSlot() { release(); }

    explicit operator bool() const { return user_ != nullptr; }
    void release();

private:
    friend struct SlotAccess;
    void* user_ = nullptr;
};

// A slot, or the failure text of an execution that got none.
struct SlotWait {
    TransferSlot slot;
    std::string failure;
    std::chrono::steady_clock::duration waited{};
};

// A slot for one of `user`'s transfers: at once while both bounds have room
// and nobody waits; otherwise in arrival order as slots come back, for at
// most `timeout`. Refused at once when as many executions wait already as
// may be in flight (server-wide, or of that user), so that nothing queues
// without bound. A cancelled wait gives its place up.
boost::asio::awaitable<SlotWait> take_transfer_slot(std::string_view user, std::chrono::milliseconds timeout);

// Slots held and executions waiting for one, over the whole server (tests).
std::size_t transfers_in_flight();
std::size_t transfers_waiting();

}  // namespace korvi::http_client
