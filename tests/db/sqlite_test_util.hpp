#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace korvi::db::testing {

// Runs a coroutine to its end on a fresh io_context thread pool of one thread
// and hands back its result (or rethrows its exception).
template <class MakeAwaitable>
auto run_async(MakeAwaitable make) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace korvi::db::testing
