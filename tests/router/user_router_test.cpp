/*
 * Walks through sign-up, sign-in, password reset, sign-out and user records over HTTP, once for
 * each engine in kEngines. The usual path starts with code_by_mail, whose code goes into the next
 * request, and the token from that reply signs the requests after it. A sign-in by code uses up
 * the code and a newer sign-in ends the older session, so the requests within a test depend on
 * their order. Settings are put in place by the fixture's constructor, and a test that needs
 * others changes them just before the request concerned.
 */
#include "router/route_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace korvi::router {
namespace {

namespace asio = boost::asio;
using test::error_body;
using test::SignedInUser;

using test::id_of;
using test::token_of;

// The whole account flow over HTTP, with the codes read from the mails the
// fake relay received.
class UserRoutes : public test::RouteTest {
protected:
    // GoogleTest constructs the fixture before SetUp and the test body, so the settings are in
    // place by the first request a test sends.
    UserRoutes() {
        for (const auto& [name, value] : kSettings) env.set(name, value);
    }

    // The expiry of 10 minutes is also the value that the expiry test goes back to after trying
    // -1, so the two should be changed together.
    static constexpr std::pair<const char*, const char*> kSettings[] = {
        {"KORVI_PASSWORD_PEPPER", ":routes_tst:"}, {"KORVI_PLACEHOLDER_DOMAIN", "placeholder.invalid"},
        {"OTP_EXPIRY_MINUTES", "10"},              {"EMAIL_PROVIDER", "smtp"},
        {"SMTP_HOST", "localhost"},                {"SMTP_PORT", "465"},
        {"SMTP_SECURE", "true"},                   {"SMTP_USERNAME", "mailer@korvi.test"},
        {"SMTP_PASSWORD", "relay-pass-42"},
        // These tests ask for codes in quick succession; the budgets have their own.
        {"KORVI_OTP_RESEND_SECONDS", "0"},         {"KORVI_OTP_CODES_PER_HOUR", "1000"},
    };

    // Asks for a code and reads it from the mail that reaches the relay.
    std::string code_by_mail(const std::string& email, const std::string& purpose, std::string_view subject) {
        // Counted before the request, because the mail may reach the relay before the reply comes
        // back. A later count would include it, and the loop below would wait in vain for another.
        std::size_t before = harness().relay().mails().size();
        auto reply = post("/api/auth/send-otp", R"({"email":")" + email + R"(","purpose":")" + purpose + "\"}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, R"({"success":true,"message":"Verification code sent to )" + email + R"(","demo_otp":null})");
        // The reply may come before the mail does, so the relay is polled every 20 ms for at most
        // ten seconds. A missing mail then fails the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (harness().relay().mails().size() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // One copy of the list serves both the size check and back(), so the two cannot disagree
        // if another mail comes in between.
        auto mails = harness().relay().mails();
        if (mails.size() == before) {
            // The ASSERT macros work only in functions that return void, so the failure is
            // recorded by hand. The caller gets an empty code and has to cope with it.
            ADD_FAILURE() << "no mail arrived";
            return {};
        }
        const auto& mail = mails.back();
        EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<" + email + ">"});
        EXPECT_EQ(testing::mail_header(mail.data, "Subject"), subject);
        std::smatch m;
        std::string body = testing::mail_body(mail.data);
        // The six digits must stand alone on a line, with only blanks around them, so a number
        // inside a sentence is not taken for the code.
        EXPECT_TRUE(std::regex_search(body, m, std::regex(R"re(\n\s*([0-9]{6})\s*\n)re"))) << body;
        // A failed search leaves the match empty, and the size check then yields an empty string
        // instead of a missing group.
        return m.size() > 1 ? m[1].str() : std::string();
    }
};

TEST_P(UserRoutes, CodeRegisterSignInResetAndSignOut) {
    // The local variable hides the method of the same name from its own initializer onwards, so
    // the call needs "this->".
    const bool cloud = this->cloud();
    std::string email = "ann@example.test";
    std::string code = code_by_mail(email, "registration", "Welcome to Korvi - Verify Your Email");
    // Stops the test when no code was found, since the steps below all build on it.
    ASSERT_EQ(code.size(), 6u);

    // Verifying does not use up the code: the same one goes into both register requests below.
    auto verified = post("/api/auth/verify-otp", R"({"email":")" + email + R"(","otp_code":")" + code + R"(","purpose":"registration"})");
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(verified.body, "true");

    // Five characters, one short of the minimum. This refusal leaves the code usable as well,
    // because the next request registers with it.
    auto short_pw = post("/api/auth/register", R"({"first_name":"Ann","email":")" + email + R"(","password":"12345","otp_code":")" + code + "\"}");
    EXPECT_EQ(short_pw.status, 400);
    EXPECT_EQ(short_pw.body, error_body("BadRequest", "Password must be at least 6 characters."));

    auto registered = post("/api/auth/register", R"({"first_name":"Ann","email":")" + email + R"(","password":"secret123","otp_code":")" + code + "\"}");
    ASSERT_EQ(registered.status, 200) << registered.body;
    std::string first_token = token_of(registered);
    std::string id = id_of(registered.body);
    // The user row never shows the hash, the code or a token; the token travels beside it.
    EXPECT_EQ(registered.body,
              R"({"user":{"id":")" + id + R"(","first_name":"Ann","email":")" + email +
                  R"(","password":null,"is_active":true,"is_verified":true,"otp_code":null,"otp_purpose":null,)"
                  R"("otp_expires_at":null,"token":null},"token":")" + first_token + R"(","message":")" +
                  (cloud ? "Account created successfully in cloud DB!" : "Account created successfully!") + "\"}");
    EXPECT_EQ(registered.body.find("$korvi$"), std::string::npos);  // no hash in a reply

    auto me = get("/api/auth/me", first_token);
    EXPECT_EQ(me.status, 200);
    // The token in the reply is the one the request was signed with, not a new one.
    EXPECT_EQ(me.body, R"({"id":")" + id + R"(","email":")" + email + R"(","first_name":"Ann","token":")" + first_token + "\"}");

    auto wrong = post("/api/auth/login", R"({"email":")" + email + R"(","password":"wrong-one"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, error_body("BadRequest", "Incorrect password. Please try again."));
    auto unknown = post("/api/auth/login", R"({"email":"nobody@example.test","password":"x"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, error_body("NotFoundError", "No account registered with this email."));

    // The address is sent in different letter case than at registration and still finds the
    // account.
    auto by_password = post("/api/auth/login", R"({"email":"ANN@example.test","password":"secret123"})");
    ASSERT_EQ(by_password.status, 200) << by_password.body;
    std::string second_token = token_of(by_password);
    EXPECT_NE(by_password.body.find(cloud ? "Signed in successfully via cloud DB!" : "Signed in successfully!"), std::string::npos);
    EXPECT_EQ(get("/api/auth/me", first_token).status, 401);  // the new sign-in replaced it
    EXPECT_EQ(get("/api/auth/me", second_token).status, 200);

    // Sign-in by a login code; the code serves once.
    std::string login_code = code_by_mail(email, "login", "Your Login Security Code - Korvi");
    // The code stands in for the password, which the body leaves out altogether.
    auto by_code = post("/api/auth/login", R"({"email":")" + email + R"(","otp_code":")" + login_code + "\"}");
    ASSERT_EQ(by_code.status, 200) << by_code.body;
    std::string third_token = token_of(by_code);
    auto reused = post("/api/auth/login", R"({"email":")" + email + R"(","otp_code":")" + login_code + "\"}");
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.body, error_body("BadRequest", "No active OTP found. Please click Send OTP first."));

    // A reset replaces the password and ends the session.
    std::string reset_code = code_by_mail(email, "forgot_password", "Password Reset Code - Korvi");
    auto reset = post("/api/auth/forgot-password",
                      R"({"email":")" + email + R"(","otp_code":")" + reset_code + R"(","new_password":"brand-new-pw"})");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, "true");
    // third_token came from the latest successful sign-in, so no newer session can explain this
    // 401; the reset ended it.
    EXPECT_EQ(get("/api/auth/me", third_token).status, 401);
    // The account still exists, so the old password gets a 400 and not the 404 of an unknown
    // address.
    EXPECT_EQ(post("/api/auth/login", R"({"email":")" + email + R"(","password":"secret123"})").status, 400);
    auto after_reset = post("/api/auth/login", R"({"email":")" + email + R"(","password":"brand-new-pw"})");
    ASSERT_EQ(after_reset.status, 200);
    std::string token = token_of(after_reset);

    // Sign-out by header without a body, then by the body's token.
    auto out = harness().server().request("POST", "/api/auth/logout", {}, {{"x-auth-token", token}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"message":"Logged out successfully","status":true})");
    auto refused = get("/api/auth/me", token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("Unauthorized"), std::string::npos);
    std::string last = token_of(post("/api/auth/login", R"({"email":")" + email + R"(","password":"brand-new-pw"})"));
    // Both sign-ins use the same password, and their order matters: the second ends the session of
    // the first, so only the token in other can still sign out.
    std::string other = token_of(post("/api/auth/login", R"({"email":")" + email + R"(","password":"brand-new-pw"})"));
    EXPECT_EQ(get("/api/auth/me", last).status, 401);  // replaced by the newer sign-in
    EXPECT_EQ(post("/api/auth/logout", R"({"token":")" + other + "\"}", other).status, 200);
    EXPECT_EQ(get("/api/auth/me", other).status, 401);
}

// A signed-in user makes a record for someone else's address with a password
// of their own. That password never signs in: not before the address's owner
// proves it with a code, and not after (the first code sign-in drops it); the
// owner sets their own through a reset, which also verifies the account.
TEST_P(UserRoutes, APasswordSetWithoutACodeNeverSignsIn) {
    SignedInUser eve = harness().seed_signed_in_user("eve@example.test", "Eve");
    // Builds the JSON by joining strings without escaping, so addresses and passwords given to it
    // must not contain quotes or backslashes. It returns the whole reply, for callers to check the
    // status or the body.
    auto login = [&](const std::string& email, const std::string& password) {
        return post("/api/auth/login", R"({"email":")" + email + R"(","password":")" + password + "\"}");
    };
    // The code is read from mail sent to the account's own address, which is what ties a reset to
    // the owner of that address. Each call asks for a new code.
    auto reset = [&](const std::string& email, const std::string& password) {
        std::string code = code_by_mail(email, "forgot_password", "Password Reset Code - Korvi");
        return post("/api/auth/forgot-password",
                    R"({"email":")" + email + R"(","otp_code":")" + code + R"(","new_password":")" + password + "\"}");
    };
    const std::string unverified = error_body("BadRequest", "Please verify your account first via OTP.");
    // Two accounts are needed because the two paths exclude each other: one owner starts with a
    // code sign-in, the other with a reset.
    for (const char* victim : {"vic@example.test", "wyn@example.test"}) {
        auto made = post("/api/users", R"({"first_name":"Mine","email":")" + std::string(victim) +
                                           R"(","password":"eves-secret"})", eve.token);
        ASSERT_EQ(made.status, 200) << made.body;
        EXPECT_NE(made.body.find(R"("is_verified":false)"), std::string::npos) << made.body;
        // The password is the one just stored, yet the reply asks for verification, so a correct
        // password is not enough on an unverified account.
        EXPECT_EQ(login(victim, "eves-secret").body, unverified) << victim;
    }

    // Vic signs in by a login code: the account is verified, Eve's password is gone.
    std::string code = code_by_mail("vic@example.test", "login", "Your Login Security Code - Korvi");
    auto by_code = post("/api/auth/login", R"({"email":"vic@example.test","otp_code":")" + code + "\"}");
    ASSERT_EQ(by_code.status, 200) << by_code.body;
    // The same login was answered with the verification message before. The new text shows both
    // effects of the code sign-in: the account counts as verified, and no password is left on it.
    EXPECT_EQ(login("vic@example.test", "eves-secret").body,
              error_body("BadRequest",
                         "No password is set for this invited account. Please sign in using Email OTP or register "
                         "to set a password."));
    EXPECT_EQ(reset("vic@example.test", "vics-own-pw").body, "true");
    EXPECT_EQ(login("vic@example.test", "vics-own-pw").status, 200);
    // Now that a password exists again, the old one is simply wrong, and the reply changes from
    // "No password is set" to "Incorrect password".
    EXPECT_EQ(login("vic@example.test", "eves-secret").body,
              error_body("BadRequest", "Incorrect password. Please try again."));

    // Wyn resets first: her own password signs in at once and stays after a code sign-in.
    EXPECT_EQ(reset("wyn@example.test", "wyns-own-pw").body, "true");
    EXPECT_EQ(login("wyn@example.test", "wyns-own-pw").status, 200);
    code = code_by_mail("wyn@example.test", "login", "Your Login Security Code - Korvi");
    ASSERT_EQ(post("/api/auth/login", R"({"email":"wyn@example.test","otp_code":")" + code + "\"}").status, 200);
    // A code sign-in drops only a password that was set without proof of the address. This one
    // came from a reset with a mailed code, so it stays.
    EXPECT_EQ(login("wyn@example.test", "wyns-own-pw").status, 200);
    EXPECT_EQ(login("wyn@example.test", "eves-secret").body,
              error_body("BadRequest", "Incorrect password. Please try again."));
}

TEST_P(UserRoutes, WrongGuessedExpiredAndMismatchedCodes) {
    std::string email = "bob@example.test";
    std::string code = code_by_mail(email, "registration", "Welcome to Korvi - Verify Your Email");
    // Guarantees a guess that differs from the real code: if the code happens to be 111111, the
    // guess is 222222.
    std::string wrong = code == "111111" ? "222222" : "111111";
    auto verify = [&](const std::string& c, const std::string& purpose = "registration") {
        return post("/api/auth/verify-otp", R"({"email":")" + email + R"(","otp_code":")" + c + R"(","purpose":")" + purpose + "\"}");
    };
    // The code is right but was issued for registration. The mismatch does not remove it, since
    // the guesses that follow are still told "Invalid OTP code" and not that no code is active.
    auto mismatch = verify(code, "login");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.body, error_body("BadRequest", "OTP purpose mismatch. Please request a new code."));
    // All five wrong guesses get the same reply, the fifth included. That the code is void shows
    // only on the next request, which fails even with the right code.
    for (int i = 0; i < 5; ++i) {
        auto r = verify(wrong);
        EXPECT_EQ(r.body, error_body("BadRequest", "Invalid OTP code. Please try again."));
    }
    auto voided = verify(code);
    EXPECT_EQ(voided.status, 400);
    EXPECT_EQ(voided.body, error_body("BadRequest", "No active OTP found. Please click Send OTP first."));
    // A new code works again.
    std::string fresh = code_by_mail(email, "registration", "Welcome to Korvi - Verify Your Email");
    EXPECT_EQ(verify(fresh).body, "true");

    // An expired code.
    env.set("OTP_EXPIRY_MINUTES", "-1");
    // A lifetime of -1 minutes puts the expiry in the past at once, so the test need not wait. The
    // setting goes back to 10 before the code is verified, and it still counts as expired: the
    // expiry is fixed when the code is issued.
    std::string expired = code_by_mail(email, "registration", "Welcome to Korvi - Verify Your Email");
    env.set("OTP_EXPIRY_MINUTES", "10");
    EXPECT_EQ(verify(expired).body, error_body("BadRequest", "OTP has expired. Please request a new code."));

    auto bad_mail = post("/api/auth/send-otp", R"({"email":"nobody","purpose":"login"})");
    EXPECT_EQ(bad_mail.status, 400);
    EXPECT_EQ(bad_mail.body, error_body("BadRequest", "Please enter a valid email address."));
    auto nul_mail = post("/api/auth/send-otp", R"({"email":"nul\u0000@example.test","purpose":"registration"})");
    EXPECT_EQ(nul_mail.status, 400);  // refused before any store, never a database error
    EXPECT_EQ(nul_mail.body, error_body("BadRequest", "Please enter a valid email address."));
    // The path exists for POST, so the wrong method is answered with 405 and not 404.
    EXPECT_EQ(harness().server().request("GET", "/api/auth/login").status, 405);
}

// OTP dev mode hands the code out in the reply, for a developer's machine
// without a mail relay; every other setting keeps it out. The mail goes out
// either way.
TEST_P(UserRoutes, DevModeAloneHandsOutTheCode) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;
        bool hands_out;
    };
    // OTP_DEV_MODE decides when it is set: "1" and "true" hand the code out, "yes" does not, and
    // "0" wins over the other two variables. Without it, APP_ENV=development and
    // FORCE_DEV_MODE=true are needed together; either one without the other keeps the code out.
    const Case cases[] = {
        {{}, false},
        {{{"OTP_DEV_MODE", "1"}}, true},
        {{{"OTP_DEV_MODE", "true"}}, true},
        {{{"OTP_DEV_MODE", "yes"}}, false},
        {{{"APP_ENV", "development"}}, false},
        {{{"APP_ENV", "development"}, {"FORCE_DEV_MODE", "true"}}, true},
        {{{"APP_ENV", "development"}, {"FORCE_DEV_MODE", "true"}, {"OTP_DEV_MODE", "0"}}, false},
        {{{"APP_ENV", "production"}, {"FORCE_DEV_MODE", "true"}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        test::EnvGuard mode;
        // Clears all three first, so that a value from the surrounding environment or an earlier
        // case cannot decide this one.
        for (const char* name : {"OTP_DEV_MODE", "APP_ENV", "FORCE_DEV_MODE"}) mode.unset(name);
        for (const auto& [name, value] : c.settings) mode.set(name, value);
        // Each case gets an address of its own, from dev0 to dev7. The counter moves on here, so
        // the number printed on a failure is one higher than the one in the address.
        std::string email = "dev" + std::to_string(n++) + "@example.test";
        // Taken before the request for the same reason as in code_by_mail. That helper is not used
        // here, because it expects demo_otp to be null.
        std::size_t mails = harness().relay().mails().size();
        auto reply = post("/api/auth/send-otp", R"({"email":")" + email + R"(","purpose":"registration"})");
        ASSERT_EQ(reply.status, 200) << reply.body;
        std::string prefix = R"({"success":true,"message":"Verification code sent to )" + email + R"(","demo_otp":)";
        // With a start position of 0, rfind can match only at the beginning, so this is a test for
        // the prefix. It stops just before the value of demo_otp, the part that differs between
        // cases.
        ASSERT_EQ(reply.body.rfind(prefix, 0), 0u) << reply.body;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (harness().relay().mails().size() == mails && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(harness().relay().mails().size(), mails) << "the mail goes out in either mode";
        if (!c.hands_out) {
            EXPECT_EQ(reply.body, prefix + "null}") << n;
            continue;
        }
        std::string code = test::capture(reply.body, R"re("demo_otp":"([0-9]{6})")re");
        // Sending the code back proves that the reply held the real one and not just six digits.
        auto verified = post("/api/auth/verify-otp",
                             R"({"email":")" + email + R"(","otp_code":")" + code + R"(","purpose":"registration"})");
        EXPECT_EQ(verified.body, "true") << n;
    }
}

TEST_P(UserRoutes, UserRecordsActForTheSignedInUserOnly) {
    std::string email = "carl@example.test";
    std::string code = code_by_mail(email, "registration", "Welcome to Korvi - Verify Your Email");
    auto reg = post("/api/auth/register", R"({"first_name":"Carl","email":")" + email + R"(","password":"secret123","otp_code":")" + code + "\"}");
    ASSERT_EQ(reg.status, 200);
    std::string token = token_of(reg);
    std::string me = id_of(reg.body);

    EXPECT_EQ(get("/api/users").status, 401);  // not public
    auto seeded = harness().seed_signed_in_user("eve@example.test", "Eve");
    // A seeded user gets a working session without any mail or registration, and the token in the
    // reply is the seeded one.
    EXPECT_EQ(get("/api/auth/me", seeded.token).body,
              R"({"id":")" + seeded.id + R"(","email":"eve@example.test","first_name":"Eve","token":")" + seeded.token + "\"}");
    auto created = post("/api/users", R"({"first_name":"Dora","email":"dora@example.test","password":"secret123"})", token);
    ASSERT_EQ(created.status, 200) << created.body;
    std::string dora = id_of(created.body);
    EXPECT_EQ(created.body.find("$korvi$"), std::string::npos);
    auto listed = get("/api/users", token);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"email\":\"dora@example.test\""), std::string::npos);

    // The signed-in user must be the one in user_id, the side that invites. The request after this
    // swaps the two ids and is refused, although the caller still appears in it.
    auto invite = post("/api/users/invite", R"({"user_id":")" + me + R"(","invite_user_id":")" + dora + "\"}", token);
    ASSERT_EQ(invite.status, 200) << invite.body;
    EXPECT_NE(invite.body.find(R"("user_id":")" + me + R"(","invite_user_id":")" + dora + R"(","is_invite":true,"is_active":true})"),
              std::string::npos);
    auto as_other = post("/api/users/invite", R"({"user_id":")" + dora + R"(","invite_user_id":")" + me + "\"}", token);
    EXPECT_EQ(as_other.status, 403);
    EXPECT_EQ(as_other.body, error_body("Forbidden", "You can only act on behalf of the signed-in user."));
    // A blank or fallback id stands for the signed-in user, who is the one written.
    for (const char* fallback : {" ", "usr_default"}) {
        auto by_default = post("/api/users/invite", R"({"user_id":")" + std::string(fallback) + R"(","invite_user_id":")" + dora + "\"}", token);
        EXPECT_EQ(by_default.status, 200) << by_default.body;
        // The reply carries the caller's real id, so neither the blank nor "usr_default" is passed
        // on as the user.
        EXPECT_NE(by_default.body.find(R"("user_id":")" + me + "\""), std::string::npos) << by_default.body;
    }

    auto mine = get("/api/users/" + me + "/mappings", token);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find(R"("first_name":"Dora","email":"dora@example.test")"), std::string::npos);
    // Having invited Dora gives no right to read her mappings; only the caller's own are open.
    EXPECT_EQ(get("/api/users/" + dora + "/mappings", token).status, 403);
    EXPECT_EQ(get("/api/users/" + email + "/mappings", token).status, 403);  // this route takes no e-mail
    // The fallback id works in the path too, and gives exactly the body that the caller's real id
    // gave.
    EXPECT_EQ(get("/api/users/usr_default/mappings", token).body, mine.body);
    // A valid token goes along, so the answer is about the method and not about a missing sign-in.
    EXPECT_EQ(harness().server().request("PUT", "/api/users", {}, {{"authorization", "Bearer " + token}}).status, 405);
    EXPECT_EQ(harness().server().request("DELETE", "/api/auth/login").status, 405);
}

// Each test above runs once per engine, and its name ends with what engine_name returns.
INSTANTIATE_TEST_SUITE_P(Engines, UserRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
