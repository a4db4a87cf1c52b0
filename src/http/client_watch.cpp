/*
 * Hands handlers that have run 100 ms to watch_client, from one timer that fires every 50 ms.
 * enter starts it when idle, and tick lets it rest once the list is empty and nothing entered
 * since the previous tick.
 */
#include "http/client_watch.hpp"

namespace korvi::http::detail {

using Clock = std::chrono::steady_clock;

void ClientWatch::enter(RunningHandler& handler) {
    handler.since_ = Clock::now();
    young_.push_back(handler);
    entered_ = true;
    if (!ticking_ && !stopped_) tick();
}

void ClientWatch::tick() {
    const auto now = Clock::now();
    while (!young_.empty() && now - young_.front().since_ >= kWatchClientAfter) {
        RunningHandler& old = young_.front();
        // Unlinked before the call, so one entry is handed over only once.
        young_.pop_front();
        old.watch_client();
    }
    if (young_.empty() && !entered_) {
        ticking_ = false;
        return;
    }
    entered_ = false;
    ticking_ = true;
    timer_.expires_after(kWatchClientAfter / 2);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) {
            ticking_ = false;
            return;
        }
        tick();
    });
}

void ClientWatch::shutdown() {
    stopped_ = true;
    young_.clear();
    timer_.cancel();
}

}  // namespace korvi::http::detail
