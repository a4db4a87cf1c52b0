#pragma once

#include <boost/asio/thread_pool.hpp>

namespace korvi::email {

// Threads for the blocking libcurl transfers, so that no network thread waits
// on a relay or a mail API, and slow relays never hold up database file work.
boost::asio::thread_pool& mail_worker_pool();

}  // namespace korvi::email
