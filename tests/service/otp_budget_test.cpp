#include "service/auth_service.hpp"

#include "db/store.hpp"
#include "service/otp.hpp"
#include "service/user_service.hpp"
#include "support/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvi::service {
namespace {

using namespace std::chrono_literals;
namespace auth = auth_service;

// The budgets of codes over both engines, time moved through the clock seam.
class OtpBudgetTest : public test::EngineTest {
protected:
    OtpBudgetTest() {
        env.set("KORVI_PASSWORD_PEPPER", ":test_peppr:")
            .set("OTP_EXPIRY_MINUTES", "10")
            .set("EMAIL_PROVIDER", "console")
            .set("KORVI_OTP_RESEND_SECONDS", "30")
            .set("KORVI_OTP_CODES_PER_HOUR", "4")
            .set("KORVI_OTP_CODES_PER_HOUR_PER_ACCOUNT", "6")
            .set("KORVI_OTP_FAILURES_PER_HOUR", "3")
            .set("KORVI_OTP_FAILURES_PER_DAY", "5");
    }
    std::chrono::nanoseconds shifted_{0};

    // The code clock is the process's: moved back to where it was once the test is done.
    void later(std::chrono::nanoseconds by) {
        shift_otp_clock_for_tests(by);
        shifted_ += by;
    }
    void TearDown() override {
        shift_otp_clock_for_tests(-shifted_);
        EngineTest::TearDown();
    }

    // Registered with a password, so that password sign-in can be shown unaffected.
    void register_account(const std::string& email) {
        ASSERT_EQ(outcome(auth::send_otp(state(), {.email = email, .purpose = "registration"}, "10.0.0.1")), "ok");
        models::RegisterUserDto reg{
            .first_name = "Ann", .email = email, .password = "secret123", .otp_code = stored_code(email)};
        ASSERT_EQ(outcome(auth::register_user(state(), reg, "10.0.0.1")), "ok");
    }
    std::string stored_code(const std::string& email) {
        return run(user_service::find_account(store(), email)).value().otp_code.value_or("");
    }
    // The reply of an operation: "ok" or the AppError's text.
    template <class T>
    std::string outcome(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
            return "ok";
        } catch (const AppError& e) {
            return e.message();
        }
    }
};

constexpr const char* kWait = "Please wait before requesting another code.";
constexpr const char* kNoCode = "No active OTP found. Please click Send OTP first.";
constexpr const char* kWrong = "Invalid OTP code. Please try again.";

TEST_P(OtpBudgetTest, CodesAndChecksStayWithinTheirBudgets) {
    const std::string email = "ann@example.test";
    register_account(email);

    enum class Act { send, right, wrong, password };
    struct Step {
        std::chrono::seconds later;  // the clock moved before the step
        Act act;
        const char* client;
        std::string expected;
    };
    const Step steps[] = {
        {31s, Act::send, "", "ok"},  // the registration code was the first of this hour
        {0s, Act::send, "", kWait},  // within the resend gap
        {31s, Act::send, "", "ok"},
        {31s, Act::send, "", "ok"},
        {31s, Act::send, "", kWait},  // four codes in the hour
        {0s, Act::wrong, "10.0.0.1", kWrong},
        {0s, Act::wrong, "10.0.0.1", kWrong},
        {0s, Act::wrong, "10.0.0.1", kWrong},
        {0s, Act::right, "10.0.0.1", kNoCode},  // this address has used its hour
        {0s, Act::right, "10.0.0.2", "ok"},     // another has not: a stranger cannot lock the owner out
        {0s, Act::wrong, "10.0.0.2", kWrong},
        {0s, Act::wrong, "10.0.0.2", kWrong},   // the fifth guess at this code voids it
        {3600s, Act::send, "", "ok"},           // a new hour: codes again
        {0s, Act::right, "10.0.0.3", kNoCode},  // five failures of the account today, from anywhere
        {0s, Act::right, "10.0.0.1", kNoCode},
        {0s, Act::password, "10.0.0.1", "ok"},  // password sign-in is not budgeted
        {24h, Act::send, "", "ok"},
        {0s, Act::right, "10.0.0.1", "ok"},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        later(step.later);
        std::string got;
        switch (step.act) {
            case Act::send:
                got = outcome(auth::send_otp(state(), {.email = email, .purpose = "login"}, "10.0.0.1"));
                break;
            case Act::right:
            case Act::wrong: {
                std::string code = stored_code(email);
                if (step.act == Act::wrong) code = code == "111111" ? "222222" : "111111";
                models::VerifyOtpDto check{.email = email, .otp_code = code, .purpose = "login"};
                got = outcome(auth::verify_otp(state(), check, step.client));
                break;
            }
            case Act::password: {
                models::LoginDto login{.email = email, .password = "secret123", .otp_code = std::nullopt};
                got = outcome(auth::login(state(), login, step.client));
                break;
            }
        }
        EXPECT_EQ(got, step.expected);
    }
}

// Codes asked for by strangers come out of their own budgets: the owner's
// address keeps its gap and its hour. Only the account's ceiling over all
// addresses together, against flooding its mailbox, is shared.
TEST_P(OtpBudgetTest, StrangersDoNotSpendTheOwnersCodes) {
    const std::string email = "ann@example.test";
    register_account(email);
    const char* owner = "10.0.0.1";
    const char* stranger = "192.0.2.7";
    const char* another = "192.0.2.8";
    struct Step {
        std::chrono::seconds later;
        const char* client;
        const char* expected;
    };
    const Step steps[] = {
        {3600s, stranger, "ok"},  // a new hour: the registration code is out of it
        {0s, owner, "ok"},        // the stranger's code does not start the owner's gap
        {0s, owner, kWait},       // the owner's own gap does
        {31s, stranger, "ok"},
        {31s, stranger, "ok"},
        {31s, stranger, "ok"},
        {31s, stranger, kWait},  // four codes of this address in the hour
        {0s, owner, "ok"},       // the owner's four are not spent
        {31s, another, kWait},   // six codes of the account in the hour, from all addresses
        {0s, owner, kWait},
        {3600s, owner, "ok"},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        later(step.later);
        EXPECT_EQ(outcome(auth::send_otp(state(), {.email = email, .purpose = "login"}, step.client)), step.expected);
    }
}

// A code request refused for its address touches no store.
TEST_P(OtpBudgetTest, AddressesRefusedBeforeAnyStore) {
    const std::string at_limit = std::string(254 - std::string("@example.test").size(), 'a') + "@example.test";
    struct Case {
        std::string email;
        bool accepted;
    };
    const Case cases[] = {
        {at_limit, true},
        {"b" + at_limit, false},                           // 255 bytes
        {std::string(2'000'000, 'x') + "@example.test", false},
        {std::string("nul\0@example.test", 17), false},
        {"tab\t@example.test", false},
        {"two words@example.test", false},
        {"em\u2003space@example.test", false},
        {"bell\a@example.test", false},
        {"c1\u0085@example.test", false},
        {"  blanks@example.test \n", true},  // around it is trimmed, as before
        {"no-at-sign", false},
    };
    auto accounts = [&] {
        return run(store().fetch_scalar<std::int64_t>(
            {"SELECT COUNT(*) FROM tbl_user_master", "SELECT COUNT(*) FROM tbl_user_master"}, {}));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email.substr(0, 40));
        const std::int64_t before = accounts();
        std::string got = outcome(auth::send_otp(state(), {.email = c.email, .purpose = "registration"}, "10.0.0.1"));
        EXPECT_EQ(got, c.accepted ? "ok" : "Please enter a valid email address.");
        EXPECT_EQ(accounts(), before + (c.accepted ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, OtpBudgetTest, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::service
