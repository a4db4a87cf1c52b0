#include "utils/offload.hpp"

#include <chrono>
#include <thread>

namespace korvi::util {

boost::asio::thread_pool& blocking_workers() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

void wait_for_returns(boost::asio::execution_context& context) {
    if (!boost::asio::has_service<PendingReturns>(context)) return;
    // Only at teardown, and a job's result is a post away: polling is enough.
    auto& returns = boost::asio::use_service<PendingReturns>(context);
    while (returns.count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace korvi::util
