#pragma once

// Internal to the HTTP layer: noticing that an HTTP/1.1 client has gone while
// its handler runs, so that the handler (an outgoing request, a benchmark) is
// cancelled instead of holding its sockets until it ends by itself.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>

namespace korvi::http::detail {

// A handler that has run this long gets its client watched.
inline constexpr std::chrono::milliseconds kWatchClientAfter{100};

// A handler at work, as its loop's ClientWatch sees it. Unlinks itself when
// destroyed.
class RunningHandler
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    // The handler has run for kWatchClientAfter: its connection starts
    // watching the socket. Called at most once per entry.
    virtual void watch_client() = 0;

protected:
    ~RunningHandler() = default;

private:
    friend class ClientWatch;
    std::chrono::steady_clock::time_point since_;
};

// Per loop: the handlers at work, oldest first. A tick hands over those that
// have run kWatchClientAfter, so that a quick handler costs two list links
// and no socket or timer operation; the tick runs only while handlers come.
class ClientWatch : public boost::asio::execution_context::service {
public:
    using key_type = ClientWatch;
    static inline boost::asio::execution_context::id id;

    explicit ClientWatch(boost::asio::io_context& io) : service(io), timer_(io) {}

    void enter(RunningHandler& handler);
    void leave(RunningHandler& handler) { handler.unlink(); }

private:
    void shutdown() override;
    void tick();

    using List = boost::intrusive::list<RunningHandler, boost::intrusive::constant_time_size<false>>;
    List young_;
    boost::asio::steady_timer timer_;
    bool ticking_ = false;
    bool entered_ = false;  // since the last tick
    bool stopped_ = false;
};

}  // namespace korvi::http::detail
