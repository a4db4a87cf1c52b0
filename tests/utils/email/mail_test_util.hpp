#pragma once

#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "utils/email/email_log.hpp"

#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvi::email::test {

using korvi::test::run_async;

// The message of the InternalError that fn throws (a test failure otherwise).
template <class Fn>
std::string internal_error(Fn fn) {
    try {
        fn();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::InternalError);
        return e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Captures the mail log records ("level: text" per line) while it lives.
class LogCapture : public korvi::test::LogCapture {
public:
    LogCapture() : korvi::test::LogCapture(kLogTarget) {}
};

inline config::EmailConfig smtp_config() {
    config::EmailConfig c;
    c.provider = "smtp";
    c.smtp_host = "localhost";
    c.smtp_port = 465;
    c.smtp_username = "mailer@korvi.test";
    c.smtp_password = "relay-pass-42";
    c.smtp_from_email = "noreply@korvi.test";
    c.smtp_from_name = "Korvi App";
    c.smtp_secure = true;
    c.otp_expiry_minutes = 10;
    return c;
}

}  // namespace korvi::email::test
