/*
 * Hands out one process-wide pool of four threads, built at first call.
 */
#include "utils/email/blocking.hpp"

namespace korvi::email {

boost::asio::thread_pool& mail_worker_pool() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace korvi::email
