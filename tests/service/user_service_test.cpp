/*
 * Runs registration, sign-in, password reset, invitations and the cloud-to-local copy against the
 * store of each engine the suite is instantiated with. A typical test asks for a code through
 * send_otp, reads it back from the user row instead of a mail, passes it to the next operation and
 * then inspects the row again. Later steps build on the rows, tokens and settings that earlier
 * ones left, so their order matters. Where the engines differ, a test branches on cloud() or
 * GetParam(). Two further fixtures reuse the same helpers on the local engine for the copy and for
 * waiting on a cloud pool.
 */
#include "service/auth_service.hpp"
#include "service/user_service.hpp"

#include "config/env.hpp"
#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/otp.hpp"
#include "service/password_hash.hpp"
#include "support/engine.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>

namespace korvi::service {
namespace {

namespace auth = auth_service;
namespace us = user_service;
// Each operation here that takes a client address gets this one, so whatever is counted per
// address adds up within a test.
constexpr std::string_view kClient = "127.0.0.1";
namespace asio = boost::asio;
using models::UserRow;

using test::Engine;

constexpr std::pair<const char*, const char*> kSettings[] = {
    {"KORVI_PASSWORD_PEPPER", ":test_peppr:"},
    {"KORVI_PLACEHOLDER_DOMAIN", "placeholder.invalid"},
    {"OTP_EXPIRY_MINUTES", "10"},
    {"EMAIL_PROVIDER", "console"},  // codes are read from the rows here
    // These tests ask for codes in quick succession; the budgets have their own.
    {"KORVI_OTP_RESEND_SECONDS", "0"},
    {"KORVI_OTP_CODES_PER_HOUR", "1000"},
};

// One runtime thread per test; every operation runs on it and the test waits.
class UserServiceTest : public test::EngineTest {
protected:
    // googletest builds a new fixture for each test, so these values are set again even if the
    // test before changed one of them.
    UserServiceTest() {
        for (const auto& [name, value] : kSettings) env.set(name, value);
    }

    // The store of the engine under test. On the cloud engine the result of get_cloud_pool is
    // dereferenced, so a pool must already be set in the state.
    db::Store store() { return cloud() ? db::Store(*run(db::get_cloud_pool(state()))) : db::Store(state().sqlite_pool); }
    // Finds the row by the address exactly as given, with no trimming or lower-casing, so pass it
    // in its stored form. PostgreSQL numbers its parameters and SQLite uses question marks, hence
    // two texts for one query.
    std::optional<UserRow> row(const std::string& email) {
        return run(store().fetch_optional<UserRow>(
            {"SELECT * FROM tbl_user_master WHERE email = $1", "SELECT * FROM tbl_user_master WHERE email = ?"},
            {email}));
    }
    // Reads the SQLite store whichever engine is under test, which is how a cloud test sees the
    // local copy. The PostgreSQL text can stay empty because this store runs the second one.
    std::optional<UserRow> local_row(const std::string& email) {
        return run(db::Store(state().sqlite_pool).fetch_optional<UserRow>({"", "SELECT * FROM tbl_user_master WHERE email = ?"}, {email}));
    }
    // Both texts must take the same parameters in the same order, since one list serves either
    // engine.
    void sql(std::string_view pg, std::string_view lite, db::SqlParams params = {}) {
        run(store().execute({pg, lite}, std::move(params)));
    }

    // Sends a code and returns it from the row. With the purpose "registration" this also creates
    // the row of an unknown address. If the row or the code is missing, value() throws and the
    // test fails at this point.
    std::string issue_code(const std::string& email, const std::string& purpose) {
        auto reply = run(auth::send_otp(state(), {.email = email, .purpose = purpose}, kClient));
        EXPECT_TRUE(reply.success);
        EXPECT_EQ(reply.message, "Verification code sent to " + email);
        return row(email).value().otp_code.value();
    }
    // Takes an address from nothing to a finished account and returns the reply with its token.
    // The code is spent by then, so a later step needs a new one.
    models::AuthResponse register_account(const std::string& email, const std::string& password = "secret123") {
        std::string code = issue_code(email, "registration");
        return run(auth::register_user(state(), {.first_name = "Ann", .email = email, .password = password, .otp_code = code}, kClient));
    }
    // Asks for the token in the session list of the state, which is separate from the token column
    // that row() shows.
    bool token_known(const std::string& token) { return run(db::has_session_token(state(), token)); }
};

// One account from first code to password reset. Each step needs the row as the step before left
// it.
TEST_P(UserServiceTest, RegistrationSignInAndResetFlow) {
    std::string email = "ann@example.test";
    std::string code = issue_code(email, "registration");
    auto fresh = row(email).value();
    // Sending the code already created the row; name and password stay empty until register_user
    // fills them in.
    EXPECT_EQ(fresh.first_name, "");
    EXPECT_EQ(fresh.password, "");
    EXPECT_TRUE(fresh.is_active);
    EXPECT_FALSE(fresh.is_verified);
    EXPECT_EQ(fresh.otp_purpose, "registration");
    EXPECT_EQ(code.size(), 6u);
    // A check reads only: the same code passes twice.
    models::VerifyOtpDto check{.email = email, .otp_code = code, .purpose = "registration"};
    EXPECT_TRUE(run(auth::verify_otp(state(), check, kClient)));
    EXPECT_TRUE(run(auth::verify_otp(state(), check, kClient)));

    auto reg = run(auth::register_user(state(), {.first_name = "Ann", .email = email, .password = "secret123", .otp_code = code}, kClient));
    EXPECT_EQ(reg.message, cloud() ? "Account created successfully in cloud DB!" : "Account created successfully!");
    EXPECT_EQ(reg.token.size(), 46u);
    auto stored = row(email).value();
    // The same id shows that registration completes the existing row instead of adding a second
    // one.
    EXPECT_EQ(stored.id, fresh.id);
    EXPECT_EQ(stored.first_name, "Ann");
    EXPECT_TRUE(is_password_hash(stored.password));
    EXPECT_TRUE(stored.is_verified);
    EXPECT_FALSE(stored.otp_code);
    EXPECT_EQ(stored.token, reg.token);
    // A second registration is refused before its code is looked at.
    EXPECT_EQ(failure(auth::register_user(state(), {.first_name = "X", .email = email, .password = "secret123", .otp_code = code}, kClient)),
              std::pair(AppError::Kind::BadRequest, std::string("This email address is already registered. Please sign in.")));

    // The address is written in capitals here although the row holds it in lower case: sign-in
    // must find it on both engines.
    auto signed_in = run(auth::login(state(), {.email = "ANN@example.test", .password = "secret123", .otp_code = {}}, kClient));
    EXPECT_EQ(signed_in.message, cloud() ? "Signed in successfully via cloud DB!" : "Signed in successfully!");
    EXPECT_NE(signed_in.token, reg.token);
    EXPECT_EQ(row(email)->token, signed_in.token);
    if (cloud()) {
        EXPECT_EQ(local_row(email).value().token, signed_in.token);  // copied locally
    }

    std::string reset_code = issue_code(email, "forgot_password");
    EXPECT_TRUE(run(auth::forgot_password(state(), {.email = email, .otp_code = reset_code, .new_password = "newsecret"}, kClient)));
    EXPECT_FALSE(row(email)->token);  // the reset ended the session
    // After the reset the old password must fail and the new one work, so both are tried.
    EXPECT_EQ(failure(auth::login(state(), {.email = email, .password = "secret123", .otp_code = {}}, kClient)).second, "Incorrect password. Please try again.");
    EXPECT_NO_THROW(run(auth::login(state(), {.email = email, .password = "newsecret", .otp_code = {}}, kClient)));
    // The reset code served once.
    EXPECT_EQ(failure(auth::forgot_password(state(), {.email = email, .otp_code = reset_code, .new_password = "another1"}, kClient)).second,
              "No active OTP found. Please click Send OTP first.");
}

TEST_P(UserServiceTest, CodeChecksRefuseWrongExpiredMismatchedAndGuessedCodes) {
    std::string email = "bob@example.test";
    std::string code = issue_code(email, "registration");
    // Guarantees a code that differs from the issued one: if that happens to be 123456, the guess
    // is 654321.
    std::string wrong = code == "123456" ? "654321" : "123456";
    using K = AppError::Kind;
    // Expects a refusal and returns its kind and text. A check that passes has to be written out
    // with run instead, as below.
    auto check = [&](std::string c, std::string purpose, std::string mail = "bob@example.test") {
        return failure(auth::verify_otp(state(), {.email = mail, .otp_code = c, .purpose = purpose}, kClient));
    };
    // A wrong purpose does not use up a guess. If it did, the four wrong codes below would already
    // make five and the right code after them would fail.
    EXPECT_EQ(check(code, "login"), std::pair(K::BadRequest, std::string("OTP purpose mismatch. Please request a new code.")));
    EXPECT_EQ(check(code, "registration", "nobody@example.test"), std::pair(K::NotFoundError, std::string("No account found for this email.")));
    // Four wrong guesses leave the code usable ...
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(check(wrong, "registration"), std::pair(K::BadRequest, std::string("Invalid OTP code. Please try again.")));
    // Success does not set the count back either: one more wrong code after it is the fifth and
    // voids the code.
    EXPECT_TRUE(run(auth::verify_otp(state(), {.email = email, .otp_code = code, .purpose = "registration"}, kClient)));
    // ... the fifth voids it: even the right code is then "missing".
    EXPECT_EQ(check(wrong, "registration").second, "Invalid OTP code. Please try again.");
    EXPECT_EQ(check(code, "registration"), std::pair(K::BadRequest, std::string("No active OTP found. Please click Send OTP first.")));
    EXPECT_FALSE(row(email)->otp_code);
    // A new code starts afresh.
    std::string next = issue_code(email, "registration");
    EXPECT_TRUE(run(auth::verify_otp(state(), {.email = email, .otp_code = next, .purpose = "registration"}, kClient)));

    // Minus one minute puts the expiry in the past. The setting is back at 10 before the check, so
    // the refusal shows that the deadline is fixed when the code is issued.
    env.set("OTP_EXPIRY_MINUTES", "-1");
    std::string expired = issue_code(email, "registration");
    env.set("OTP_EXPIRY_MINUTES", "10");
    EXPECT_EQ(check(expired, "registration").second, "OTP has expired. Please request a new code.");

    // Blanks around the code: trimmed locally, exact on the cloud.
    std::string spaced = issue_code(email, "registration");
    if (GetParam() == Engine::local)
        EXPECT_TRUE(run(auth::verify_otp(state(), {.email = email, .otp_code = " " + spaced + " ", .purpose = "registration"}, kClient)));
    else
        EXPECT_EQ(check(" " + spaced + " ", "registration").second, "Invalid OTP code. Please try again.");

    // The largest signed 64-bit number parses as an integer, but a time that many minutes ahead
    // cannot be represented. send_otp has to report this instead of overflowing.
    env.set("OTP_EXPIRY_MINUTES", "9223372036854775807");
    EXPECT_EQ(failure(auth::send_otp(state(), {.email = email, .purpose = "registration"}, kClient)),
              std::pair(K::InternalError, std::string("OTP_EXPIRY_MINUTES is out of range.")));
    env.set("OTP_EXPIRY_MINUTES", "10");
}

TEST_P(UserServiceTest, SendOtpRefusals) {
    using K = AppError::Kind;
    EXPECT_EQ(failure(auth::send_otp(state(), {.email = "no-at-sign", .purpose = "registration"}, kClient)),
              std::pair(K::BadRequest, std::string("Please enter a valid email address.")));
    // Purposes are compared with letter case. "Registration" is not "registration", so the request
    // is treated as one for an existing account and finds none.
    EXPECT_EQ(failure(auth::send_otp(state(), {.email = "x@example.test", .purpose = "Registration"}, kClient)),
              std::pair(K::NotFoundError, std::string("No account registered with this email.")));
    register_account("reg@example.test");
    EXPECT_EQ(failure(auth::send_otp(state(), {.email = "reg@example.test", .purpose = "registration"}, kClient)).second,
              "This email address is already registered. Please sign in.");
    // A second registration request for an unfinished row keeps the row, new code.
    std::string first = issue_code("new@example.test", "registration");
    // Taken before the second request, which must leave the id as it is.
    std::string id = row("new@example.test")->id;
    issue_code("new@example.test", "registration");
    EXPECT_EQ(row("new@example.test")->id, id);
}

// Port 0 lets the system pick a free port. Closing the acceptor again leaves an address that
// nobody listens on, so connecting to it is refused at once.
TEST_P(UserServiceTest, ReachabilityFailureKeepsTheCodeStored) {
    asio::io_context io;
    asio::ip::tcp::acceptor closing(io, {asio::ip::address_v4::loopback(), 0});
    std::string closed = "127.0.0.1:" + std::to_string(closing.local_endpoint().port());
    closing.close();
    env.set("KORVI_REACHABILITY_ADDRS", closed + "," + closed);
    auto outcome = failure(auth::send_otp(state(), {.email = "net@example.test", .purpose = "registration"}, kClient));
    // Cleared before the expectations, so that the later steps do not inherit the dead addresses.
    env.unset("KORVI_REACHABILITY_ADDRS");
    EXPECT_EQ(outcome, std::pair(AppError::Kind::BadRequest,
                                 std::string("No internet connection detected. Please check your internet connection and try again.")));
    // The row holds a code although the request failed, so send_otp stores the code before it
    // tests the connection.
    EXPECT_TRUE(row("net@example.test")->otp_code);

    // Listening is enough: the system completes the connection without an accept call, and this
    // io_context is never run.
    asio::ip::tcp::acceptor open(io, {asio::ip::address_v4::loopback(), 0});
    // The first address is dead and the second answers, so one reachable address must be
    // sufficient.
    env.set("KORVI_REACHABILITY_ADDRS", closed + ",127.0.0.1:" + std::to_string(open.local_endpoint().port()));
    EXPECT_NO_THROW(issue_code("net@example.test", "registration"));
    env.unset("KORVI_REACHABILITY_ADDRS");
}

TEST_P(UserServiceTest, SignInRefusalsAndPlainPasswordUpgrade) {
    using K = AppError::Kind;
    auto login = [&](std::string email, std::optional<std::string> password, std::optional<std::string> code = {}) {
        return failure(auth::login(state(), {.email = email, .password = password, .otp_code = code}, kClient));
    };
    // Writes the row directly, because the services would not create accounts in these states. The
    // flags go in as the integers 0 and 1, which PostgreSQL casts to boolean.
    auto put = [&](std::string id, std::string email, std::string password, int active, int verified) {
        sql("INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) VALUES ($1, 'N', $2, $3, $4::int::boolean, $5::int::boolean)",
            "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) VALUES (?, 'N', ?, ?, ?, ?)",
            {id, email, password, std::int64_t{active}, std::int64_t{verified}});
    };
    put("u1", "off@example.test", "secret123", 0, 1);
    put("u2", "unverified@example.test", "secret123", 1, 0);
    put("u3", "invited@example.test", "", 1, 1);
    // The stored text has single quotes around it, while the sign-in below succeeds with oldsecret
    // alone.
    put("u4", "plain@example.test", "'oldsecret'", 1, 1);
    EXPECT_EQ(login("missing@example.test", "x"), std::pair(K::NotFoundError, std::string("No account registered with this email.")));
    // The password is right, so the refusal comes from the disabled flag.
    EXPECT_EQ(login("off@example.test", "secret123").second, "This account has been disabled.");
    EXPECT_EQ(login("unverified@example.test", "secret123").second, "Please verify your account first via OTP.");
    // A code made of blanks counts as no code and falls back to the password path, with the same
    // refusal as the line before.
    EXPECT_EQ(login("unverified@example.test", "secret123", "   ").second, "Please verify your account first via OTP.");
    EXPECT_EQ(login("plain@example.test", std::nullopt).second, "Please provide password or OTP code.");
    // An account without a password gets its own message whatever is typed, rather than "Incorrect
    // password".
    EXPECT_EQ(login("invited@example.test", "anything").second,
              "No password is set for this invited account. Please sign in using Email OTP or register to set a password.");
    // Unlike a blank code, a blank password counts as given: it is compared and found wrong, not
    // reported as missing.
    EXPECT_EQ(login("plain@example.test", "   ").second, "Incorrect password. Please try again.");

    // A successful sign-in replaces the plain stored password with a hash of it, and the same
    // password must keep working.
    auto reply = run(auth::login(state(), {.email = "plain@example.test", .password = "oldsecret", .otp_code = {}}, kClient));
    std::string upgraded = row("plain@example.test")->password;
    EXPECT_TRUE(is_password_hash(upgraded));
    EXPECT_TRUE(verify_password(upgraded, "oldsecret"));
    run(auth::login(state(), {.email = "plain@example.test", .password = "oldsecret", .otp_code = {}}, kClient));
    // Every hash gets a new salt, so identical text proves that the second sign-in wrote nothing.
    EXPECT_EQ(row("plain@example.test")->password, upgraded);  // a hash is not rewritten

    // An unverified account signs in with a login code and becomes verified;
    // the code decides even beside a wrong password, and serves once.
    std::string code = issue_code("unverified@example.test", "login");
    run(auth::login(state(), {.email = "unverified@example.test", .password = "wrong", .otp_code = code}, kClient));
    EXPECT_TRUE(row("unverified@example.test")->is_verified);
    EXPECT_EQ(login("unverified@example.test", std::nullopt, code).second, "No active OTP found. Please click Send OTP first.");
}

// Two accounts, so that ending one session can be told apart from ending them all.
TEST_P(UserServiceTest, NewSignInDropsThePreviousTokenAndLogoutEndsOnlyThatSession) {
    auto first = register_account("carl@example.test");
    auto other = register_account("dora@example.test");
    // The test enters the tokens in the session list itself, so that there is something for the
    // next sign-in to drop.
    run(db::add_session_token(state(), first.token));
    run(db::add_session_token(state(), other.token));
    auto second = run(auth::login(state(), {.email = "carl@example.test", .password = "secret123", .otp_code = {}}, kClient));
    run(db::add_session_token(state(), second.token));
    EXPECT_FALSE(token_known(first.token));
    EXPECT_TRUE(token_known(second.token));

    // The token comes with blanks around it and must still match, both in the session list and in
    // the row.
    run(auth::logout(state(), " " + second.token + " "));
    EXPECT_FALSE(token_known(second.token));
    EXPECT_FALSE(row("carl@example.test")->token);
    EXPECT_EQ(row("dora@example.test")->token, other.token);  // another account's session stays
    EXPECT_TRUE(token_known(other.token));
}

// One code serves the whole test. The refused attempts must not consume it, or the registration at
// the end would fail.
TEST_P(UserServiceTest, PasswordRulesAndMissingPepper) {
    std::string code = issue_code("eve@example.test", "registration");
    auto reg = [&](std::string password) {
        return failure(auth::register_user(state(), {.first_name = "Eve", .email = "eve@example.test", .password = password, .otp_code = code}, kClient));
    };
    EXPECT_EQ(reg("12345"), std::pair(AppError::Kind::BadRequest, std::string("Password must be at least 6 characters.")));
    // Eight characters would be long enough, but blanks alone do not make a password.
    EXPECT_EQ(reg("        ").second, "Password must be at least 6 characters.");
    env.unset("KORVI_PASSWORD_PEPPER");
    // The outcome is kept and the pepper restored before anything is checked, because the last
    // registration needs it.
    auto missing = reg("secret123");
    env.set("KORVI_PASSWORD_PEPPER", ":test_peppr:");
    EXPECT_EQ(missing.first, AppError::Kind::InternalError);
    EXPECT_NE(missing.second.find("KORVI_PASSWORD_PEPPER"), std::string::npos);
    EXPECT_EQ(row("eve@example.test")->password, "");  // nothing was stored
    // Three two-byte letters make six bytes, which meets the minimum because it is counted in
    // bytes.
    EXPECT_NO_THROW(run(auth::register_user(state(), {.first_name = "Eve", .email = "eve@example.test", .password = "\u00e9\u00e9\u00e9", .otp_code = code}, kClient)));
}

TEST_P(UserServiceTest, UserRecordsAndInvitations) {
    // Bob, alice and Carol; the cloud branch adds a fourth account.
    std::size_t users_expected = 3;
    // Blanks and capitals show the difference between the engines: the cloud stores the address
    // trimmed and in lower case, the local store keeps it as given.
    auto created = run(us::create_user(state(), {.first_name = "Bob", .email = " Bob@Example.test ", .password = "pw123456"}));
    EXPECT_EQ(created.id.size(), 36u);
    EXPECT_TRUE(is_password_hash(created.password));
    EXPECT_FALSE(created.is_verified);  // nobody proved the address
    if (cloud()) {
        EXPECT_EQ(created.email, "bob@example.test");
        // The same address in other letters must collide on the cloud, and the refusal surfaces as
        // a database error, not as a bad request.
        EXPECT_EQ(failure(us::create_user(state(), {.first_name = "B", .email = "BOB@example.test", .password = ""})).first,
                  AppError::Kind::DatabaseError);
        // Full Unicode lower-casing, final sigma included.
        auto greek = run(us::create_user(state(), {.first_name = "G", .email = "ΟΔΟΣ@ÉX.test", .password = ""}));
        EXPECT_EQ(greek.email, "οδος@éx.test");
        users_expected = 4;
    } else {
        EXPECT_EQ(created.email, " Bob@Example.test ");
    }
    run(us::create_user(state(), {.first_name = "alice", .email = "alice@example.test", .password = ""}));
    run(us::create_user(state(), {.first_name = "Carol", .email = "carol@example.test", .password = "pw123456"}));
    auto users = run(us::list_users(state()));
    // Stops the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(users.size(), users_expected);
    if (GetParam() == Engine::local) {
        // Capitals sort before small letters in byte order, which gives Bob, Carol, alice.
        EXPECT_EQ(users[0].first_name, "Bob");  // byte order
        EXPECT_EQ(users[2].first_name, "alice");
    }

    auto link = run(us::invite_user(state(), {.user_id = created.id, .invite_user_id = users[1].id}));
    EXPECT_EQ(link.user_id, created.id);
    EXPECT_TRUE(link.is_invite);
    EXPECT_TRUE(link.is_active);
    run(us::invite_user(state(), {.user_id = created.id, .invite_user_id = users[1].id}));
    auto links = run(us::list_user_mappings(state(), created.id));
    ASSERT_EQ(links.size(), 2u);  // the same pair twice: two links
    EXPECT_NE(links[0].id, links[1].id);
    EXPECT_TRUE(run(us::list_user_mappings(state(), "nobody")).empty());

    if (cloud()) {
        // The cloud does not create accounts for unknown invitees. The rest of the test relies on
        // that happening, so it ends here for this engine.
        EXPECT_EQ(failure(us::invite_user(state(), {.user_id = created.id, .invite_user_id = "new@example.test"})).first,
                  AppError::Kind::DatabaseError);
        return;
    }
    // Locally, unknown people become placeholder accounts.
    auto by_mail = run(us::invite_user(state(), {.user_id = "inviter-1", .invite_user_id = "  guest@example.test "}));
    EXPECT_TRUE(by_mail.invite_user_id.starts_with("usr_"));
    // The prefix "usr_" plus 36 characters, the length of a UUID as text.
    EXPECT_EQ(by_mail.invite_user_id.size(), 40u);
    auto guest = row("guest@example.test").value();
    EXPECT_EQ(guest.first_name, "Invited Member");
    EXPECT_FALSE(guest.is_verified);
    // The inviter was unknown as well and gets an account too, with an address built from the id
    // and the placeholder domain.
    EXPECT_EQ(row("inviter-1@placeholder.invalid").value().first_name, "Member");
    auto again = run(us::invite_user(state(), {.user_id = "inviter-1", .invite_user_id = "guest@example.test"}));
    // The first invitation had blanks around the address. Getting the same id back shows that it
    // was trimmed and that no second guest was made.
    EXPECT_EQ(again.invite_user_id, guest.id);
    // Text without an at sign is taken as an id: it is trimmed and kept, not replaced by a
    // generated one.
    auto by_id = run(us::invite_user(state(), {.user_id = "inviter-1", .invite_user_id = " ghost "}));
    EXPECT_EQ(by_id.invite_user_id, "ghost");
    auto shown = run(us::list_user_mappings(state(), "inviter-1"));
    // Two links to the guest and one to ghost.
    ASSERT_EQ(shown.size(), 3u);
    bool ghost_seen = false;
    for (const auto& l : shown)
        if (l.invite_user_id == "ghost") {
            ghost_seen = true;
            EXPECT_EQ(l.first_name, "Invited Member");
            EXPECT_EQ(l.email, "ghost@placeholder.invalid");
        }
    // Without this flag the loop would pass even if no link to ghost were listed. It also keeps
    // the test free of any assumption about the order.
    EXPECT_TRUE(ghost_seen);
}

// The cloud-to-local copy writes into the local store only.
class LocalCopyTest : public UserServiceTest {};

// Covers the three ways a copied row can land: matched by address, matched by id, and new.
TEST_P(LocalCopyTest, MirrorUpdatesInPlaceAndKeepsMappings) {
    const db::SqlitePool& local = state().sqlite_pool;
    run(us::create_user(state(), {.first_name = "Old", .email = "mia@example.test", .password = "pw123456"}));
    std::string local_id = row("mia@example.test")->id;
    // Creates the one mapping that must still be there after both updates.
    run(us::invite_user(state(), {.user_id = local_id, .invite_user_id = "friend"}));
    // A cloud row under another id, address in other letter case: updated in place.
    UserRow cloud;
    cloud.id = "cloud-1";
    cloud.first_name = "New";
    cloud.email = " MIA@example.test";
    cloud.password = "h";
    cloud.is_active = cloud.is_verified = true;
    cloud.token = "t1";
    run(us::mirror_user_to_local(local, cloud));
    auto mia = row("mia@example.test").value();
    // The local id wins over "cloud-1", since the mapping made above refers to the local one.
    EXPECT_EQ(mia.id, local_id);
    EXPECT_EQ(mia.first_name, "New");
    EXPECT_EQ(mia.token, "t1");
    // Same id, new address: the row is overwritten, mappings survive (no REPLACE).
    UserRow renamed = cloud;
    renamed.id = local_id;
    renamed.email = "mia2@example.test";
    // An absent token must clear the local one, not leave t1 standing.
    renamed.token.reset();
    run(us::mirror_user_to_local(local, renamed));
    EXPECT_FALSE(row("mia@example.test"));
    auto moved = row("mia2@example.test").value();
    EXPECT_EQ(moved.id, local_id);
    EXPECT_FALSE(moved.token);
    EXPECT_EQ(run(us::list_user_mappings(state(), local_id)).size(), 1u);
    // A new row is inserted.
    UserRow neo;
    // Id and address are the only fields filled in; the insert has to cope with the defaults of
    // the rest.
    neo.id = "cloud-2";
    neo.email = "neo@example.test";
    run(us::mirror_user_to_local(local, neo));
    EXPECT_EQ(row("neo@example.test").value().id, "cloud-2");
}

INSTANTIATE_TEST_SUITE_P(Engines, UserServiceTest, test::kEngines, test::engine_name);
// Local engine only: the copy writes to SQLite, and row(), which these checks read through, would
// look in PostgreSQL on the cloud engine.
INSTANTIATE_TEST_SUITE_P(Local, LocalCopyTest, ::testing::Values(Engine::local), test::engine_name);

// The wait of the sign-in family for a cloud pool.
class CloudPoolWaitTest : public UserServiceTest {};

TEST_P(CloudPoolWaitTest, NoUrlMeansNoWaitAndAUrlWaitsTheDeadline) {
    using namespace std::chrono;
    auto start = steady_clock::now();
    // With no URL configured there is nothing to wait for, so the result is empty long before the
    // five seconds are over.
    EXPECT_FALSE(run(db::wait_for_cloud_pool(state(), seconds(5))));
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "no URL: no wait for the deadline";

    // A URL is enough to make the call wait, and nothing is expected to listen on port 1, so no
    // pool turns up.
    env.set("POSTGRES_URL", "postgres://u:p@127.0.0.1:1/none");
    start = steady_clock::now();
    EXPECT_FALSE(run(db::wait_for_cloud_pool(state(), milliseconds(300))));
    auto waited = steady_clock::now() - start;
    // At least the full deadline must pass; the upper bound leaves more than a second for a slow
    // machine.
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, milliseconds(1500));
    env.unset("POSTGRES_URL");
}

TEST_P(CloudPoolWaitTest, APoolStoredDuringTheWaitIsReturned) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool pool = run(db::connect_postgres(pg.create_database()));
    // The URL must be set or there would be no wait at all. It points to a dead port, so the pool
    // can come only from set_cloud_pool below.
    env.set("POSTGRES_URL", "postgres://u:p@127.0.0.1:1/none");
    auto start = std::chrono::steady_clock::now();
    // Started with a future instead of run(), which would block this thread until the wait ended
    // and leave nobody to store the pool.
    auto waiting = asio::co_spawn(io(), db::wait_for_cloud_pool(state(), std::chrono::seconds(10)), asio::use_future);
    // Gives the wait time to begin and find no pool, so that the pool really arrives in the middle
    // of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(db::set_cloud_pool(state(), pool));
    auto found = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "found before the deadline";
    env.unset("POSTGRES_URL");
    // Ends the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->same_pool(pool));
}

// On the cloud engine the state already holds a pool, as store() requires, so there would be
// nothing to wait for.
INSTANTIATE_TEST_SUITE_P(Local, CloudPoolWaitTest, ::testing::Values(Engine::local), test::engine_name);

}  // namespace
}  // namespace korvi::service
