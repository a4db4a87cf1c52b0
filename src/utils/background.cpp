/*
 * Runs a detached task whose failure surfaces only as one log record.
 */
#include "utils/background.hpp"

#include "error/app_error.hpp"
#include "utils/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace korvi::util {

void spawn_background(const boost::asio::any_io_executor& executor, std::string log_target, std::string what,
                      boost::asio::awaitable<void> task) {
    // The completion handler owns both strings, since it may run long after the caller has
    // returned.
    boost::asio::co_spawn(
        executor, std::move(task),
        [log_target = std::move(log_target), what = std::move(what)](std::exception_ptr failure) {
            // A null pointer means the task finished without throwing.
            if (!failure) return;
            util::module_logger(log_target)->error("{} failed: {}", what, error::describe_failure(failure));
        });
}

}  // namespace korvi::util
