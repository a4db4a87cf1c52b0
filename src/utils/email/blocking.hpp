#pragma once

#include "db/sqlite_pool.hpp"

#include <boost/asio/thread_pool.hpp>

#include <utility>

namespace korvi::email {

// Threads for the blocking libcurl transfers, so that no network thread waits
// on a relay or a mail API, and slow relays never hold up database file work.
boost::asio::thread_pool& mail_worker_pool();

// Runs fn on the mail workers and resumes the caller on its own executor with
// fn's result or exception (the database layer's offload, on our own threads).
template <class Fn>
auto run_blocking(Fn fn) {
    return db::detail::run_on(mail_worker_pool(), std::move(fn));
}

}  // namespace korvi::email
