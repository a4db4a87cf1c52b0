#include "utils/background.hpp"

#include "error/app_error.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace korvi::util {
namespace {

boost::asio::awaitable<void> failing(AppError error) { throw error; co_return; }
boost::asio::awaitable<void> passing(int& runs) {
    ++runs;
    co_return;
}

// Handed-off work runs without anyone awaiting it; a failure becomes one log
// record and never reaches the event loop.
TEST(Background, RunsDetachedAndLogsAFailureOnce) {
    test::LogCapture log("app_lib::test_background", "%l %v");
    boost::asio::io_context io;
    int runs = 0;
    spawn_background(io.get_executor(), "app_lib::test_background", "copy task", passing(runs));
    spawn_background(io.get_executor(), "app_lib::test_background", "mail task",
                     failing(AppError::bad_request("relay said no")));
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.text(), "error mail task failed: BadRequest(\"relay said no\")\n");
}

}  // namespace
}  // namespace korvi::util
