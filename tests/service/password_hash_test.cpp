/*
 * Checks how a password becomes its stored text and how a candidate is compared with it later. The
 * output of hash_password is taken apart by position and its digest computed again with OpenSSL,
 * so a change of layout, salt text or trimming fails here. The hashing tests pass the pepper as an
 * argument, except two that read it from the process settings and therefore set and clear it
 * themselves. The last tests cover the length rule, trimming and the equality helper, which take
 * no pepper.
 */
#include "service/password_hash.hpp"

#include "config/env.hpp"
#include "error/app_error.hpp"
#include "support/env_guard.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace korvi::service {
namespace {

constexpr std::string_view kPepper = ":test_peppr:";

// Computes the expected digest apart from the code under test, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    // Two hex digits and the terminating zero that snprintf writes.
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// The layout is "$korvi$sha256$" (14 characters), a salt of 32, a "$" at index 46 and 64 hex
// digits from index 47, 111 in all. Stored rows depend on these positions.
TEST(PasswordHash, StoredFormIsTagSaltAndDigestOfSaltPepperTrimmedPassword) {
    std::string stored = hash_password("  secret1 \t", kPepper);
    ASSERT_EQ(stored.size(), kPasswordHashLength);
    ASSERT_TRUE(stored.starts_with(kPasswordHashTag));
    std::string salt = stored.substr(14, 32);
    EXPECT_EQ(stored[46], '$');
    // The salt enters as its 32-character text, the password trimmed.
    EXPECT_EQ(stored.substr(47), sha256_hex(salt + std::string(kPepper) + "secret1"));
    EXPECT_TRUE(is_password_hash(stored));
    EXPECT_TRUE(verify_password(stored, "secret1", kPepper));
    EXPECT_TRUE(verify_password(stored, " secret1 ", kPepper));
    EXPECT_FALSE(verify_password(stored, "secret2", kPepper));
    EXPECT_FALSE(verify_password(stored, "", kPepper));
    EXPECT_FALSE(verify_password(stored, "secret1", ":other_pepr:"));
}

// Password and pepper stay the same, so fifty distinct results can come only from fifty distinct
// salts.
TEST(PasswordHash, EverySaltIsNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) seen.insert(hash_password("same password", kPepper));
    EXPECT_EQ(seen.size(), 50u);
}

TEST(PasswordHash, HashingKeepsEmptyAndWellFormedValuesOnly) {
    EXPECT_EQ(hash_password("", kPepper), "");
    // The no-break space and the ideographic space count as blanks too, so this password is empty
    // after trimming and no digest is made.
    EXPECT_EQ(hash_password(" \t\n\u00a0\u3000", kPepper), "");
    std::string stored = hash_password("secret1", kPepper);
    // A complete hash is returned as it is, minus outer blanks, so hashing twice does no harm.
    EXPECT_EQ(hash_password("  " + stored + " ", kPepper), stored);
    // Merely tagged texts are passwords like any other, not stored as given.
    for (std::string tagged : std::vector<std::string>{"$korvi$sha256$abc", "$korvi$sha256$",
                               stored.substr(0, 110), stored + "$x",
                               "$korvi$sha256$" + std::string(32, 'A') + "$" + std::string(64, 'a')}) {
        SCOPED_TRACE(tagged);
        // The last text has the full 111 characters and fails on its upper-case salt alone; the
        // one cut to 110 fails on length.
        std::string hashed = hash_password(tagged, kPepper);
        EXPECT_NE(hashed, tagged);
        EXPECT_TRUE(is_password_hash(hashed));
        EXPECT_TRUE(verify_password(hashed, tagged, kPepper));
    }
}

TEST(PasswordHash, VerifyCases) {
    std::string stored = hash_password("secret1", kPepper);
    std::string upper = stored.substr(0, 47);
    // Same digest value in capital letters: the comparison goes by text, so the upper-case form
    // must not match.
    for (char c : stored.substr(47)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string stored, candidate;
        bool expected;
    } cases[] = {
        {"", "", true},
        {"  ", "", true},
        {"", "x", false},
        {"plain", " plain", true},
        {"plain", "plain!", false},
        {"$korvi$sha256$abc", "$korvi$sha256$abc", true},  // four pieces: plain comparison
        {"$korvi$sha256$abc", "abc", false},
        {stored + "$z", "secret1", true},  // pieces after the fifth are ignored
        {upper, "secret1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored + " / " + c.candidate);
        EXPECT_EQ(verify_password(c.stored, c.candidate, kPepper), c.expected);
    }
}

// Each malformed pepper breaks one thing: empty, too short, capital letters, no colons at the
// ends, or no closing colon.
TEST(PasswordHash, MissingOrMalformedPepperIsAClearError) {
    for (std::string_view pepper : {"", ":short:", ":ABCDEFGHIJ:", "xabcdefghijx", ":abcdefghij1"}) {
        SCOPED_TRACE(pepper);
        EXPECT_FALSE(is_valid_pepper(pepper));
        try {
            hash_password("secret1", pepper);
            FAIL() << "hashed with a bad pepper";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::InternalError);
            EXPECT_NE(e.message().find("KORVI_PASSWORD_PEPPER"), std::string::npos);
        }
        // The inner call hashes with the good pepper, so the exception can come only from
        // verify_password.
        EXPECT_THROW(verify_password(hash_password("secret1", kPepper), "secret1", pepper), AppError);
    }
    EXPECT_TRUE(is_valid_pepper(":abc_defgh_:"));
}

TEST(PasswordHash, ConfiguredPepperComesFromTheSetting) {
    config::set_env("KORVI_PASSWORD_PEPPER", ":abc_defgh_:");
    std::string stored = hash_password("secret1");
    EXPECT_TRUE(verify_password(stored, "secret1", ":abc_defgh_:"));
    EXPECT_TRUE(verify_password(stored, "secret1"));
    config::unset_env("KORVI_PASSWORD_PEPPER");
    EXPECT_THROW(hash_password("secret1"), AppError);
    EXPECT_THROW(verify_password(stored, "secret1"), AppError);
    // No digest needed: no pepper needed.
    EXPECT_EQ(hash_password("  "), "");
    EXPECT_TRUE(verify_password("plain", "plain"));
}

// A checkout's .env (scripts/run-server.sh writes one with a pepper) lies
// above the folder the tests run in: it must not replace their settings.
TEST(PasswordHash, AnEnvFileAboveTheTestFolderIsNotRead) {
    namespace fs = std::filesystem;
    const fs::path above = fs::current_path().parent_path();
    const bool had_desktop = fs::exists(above / "desktop");
    const fs::path planted[] = {above / ".env", above / "desktop" / ".env"};
    // Stops before anything is written, so a developer's real file is neither overwritten nor
    // deleted by the cleanup below.
    ASSERT_FALSE(fs::exists(planted[0]) || fs::exists(planted[1])) << above;
    fs::create_directories(above / "desktop");
    for (const auto& file : planted) std::ofstream(file) << "KORVI_PASSWORD_PEPPER=:planted___:\n";
    // Cleans up on every way out of the test, a thrown exception included. The error_code
    // overloads keep the destructor from throwing, and the desktop folder goes only if this test
    // created it.
    struct Remove {
        const fs::path (&files)[2];
        fs::path desktop;
        bool keep_desktop;
        ~Remove() {
            std::error_code ec;
            for (const auto& file : files) fs::remove(file, ec);
            if (!keep_desktop) fs::remove(desktop, ec);
        }
    } remove{planted, above / "desktop", had_desktop};

    test::EnvGuard env;
    env.set("KORVI_PASSWORD_PEPPER", kPepper);
    EXPECT_TRUE(verify_password(hash_password("secret1"), "secret1", kPepper));
    env.unset("KORVI_PASSWORD_PEPPER");
    // The planted pepper is well formed, so hashing would succeed here if either file were read;
    // the exception shows that neither is.
    EXPECT_THROW(hash_password("secret1"), AppError);
}

// Blanks count towards the length as long as something else is there: "  abcd" has six bytes and
// passes, while seven tabs are refused.
TEST(PasswordRules, LengthRuleCountsBytesAndRefusesBlanks) {
    struct Case {
        std::string_view password;
        bool ok;
    } cases[] = {
        {"12345", false}, {"123456", true}, {"\u00e9\u00e9\u00e9", true},  // six bytes
        {"      ", false}, {"\t\t\t\t\t\t\t", false}, {"  abcd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(meets_password_length_rule(c.password), c.ok);
    }
}

TEST(TextHelpers, TrimAndConstantTimeEquality) {
    EXPECT_EQ(util::trim_white_space("\u2003 a b \u00a0\n"), "a b");
    // The letter takes two bytes in UTF-8 and has to come back whole, so trimming must go by
    // character and not by byte.
    EXPECT_EQ(util::trim_white_space("\u00e9"), "\u00e9");
    EXPECT_EQ(util::trim_white_space(" \u200b "), "\u200b");  // zero-width space is not white space
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_TRUE(constant_time_equals("123456", "123456"));
    EXPECT_FALSE(constant_time_equals("123456", "123457"));
    EXPECT_FALSE(constant_time_equals("123456", "12345"));
}

}  // namespace
}  // namespace korvi::service
