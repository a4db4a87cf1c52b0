#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace korvi::util {

// Starts `task` on `executor` and returns at once: work a request hands off
// (a mail, a cloud copy) and nobody waits for. A failure is logged once at
// error on the module logger `log_target` as "<what> failed: <error>", never
// thrown into the event loop.
void spawn_background(const boost::asio::any_io_executor& executor, std::string log_target, std::string what,
                      boost::asio::awaitable<void> task);

}  // namespace korvi::util
