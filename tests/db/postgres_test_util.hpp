#pragma once

#include "support/captured_log.hpp"
#include "support/run_async.hpp"

namespace korvi::db::testing {

using korvi::test::AsyncRunner;
using korvi::test::CapturedLog;  // the storage layer logs to "app_lib::db"

}  // namespace korvi::db::testing
