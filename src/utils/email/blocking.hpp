#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace korvi::email {

// Threads for the blocking libcurl transfers, so that no network thread waits
// on a relay or a mail API.
boost::asio::thread_pool& mail_worker_pool();

// Runs fn on the mail workers and resumes the caller on its own executor with
// fn's result or exception.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    co_return co_await boost::asio::co_spawn(
        mail_worker_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace korvi::email
