// Handing freed heap memory back to the system after large connections end.
#include "http/connection.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <malloc.h>

namespace korvi::http::detail {

void return_freed_memory_soon(const boost::asio::any_io_executor& executor) {
#if defined(__GLIBC__)
    // One trim a second at most: connections that end together share it.
    static std::atomic<bool> scheduled{false};
    if (scheduled.exchange(true)) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::seconds(1));
    timer->async_wait([timer](const boost::system::error_code&) {
        scheduled = false;
        malloc_trim(0);
    });
#else
    (void)executor;
#endif
}

}  // namespace korvi::http::detail
