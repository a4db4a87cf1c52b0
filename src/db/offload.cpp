/*
 * Shares one thread pool, built on first call.
 */
#include "db/offload.hpp"

namespace korvi::db {

boost::asio::thread_pool& blocking_workers() {
    // One thread: a slow task delays those behind it.
    static boost::asio::thread_pool pool(1);
    return pool;
}

}  // namespace korvi::db
