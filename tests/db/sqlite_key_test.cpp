/*
 * Checks how the key of a database file is found: an environment key is used as it is after
 * trimming, otherwise the key is derived from a secret in a vault file beside the database. The
 * tests look at both the returned key and the vault on disk, because an encrypted file opens at
 * the next start only if the same key comes out again.
 */
#include "db/sqlite_key.hpp"
#include "db/sqlite_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvi::db {
namespace {

using namespace testing;

// SHA-256 of "korvi_client_private_store_r7:my secret".
constexpr const char* kMySecretKey = "7c176f69d3033e087acb63907bda796dc30e864829f1cf29df256f4adc5b35ed";

TEST(SqliteVaultKey, NewVaultIsPrivateAndReusedAfterwards) {
    SqliteFileEnv env;
    // With neither an environment key nor a vault, this call makes a secret, saves it and derives
    // the key from it.
    const std::string key = resolve_vault_key(env.path("korvi.db"));
    const std::string vault = env.path(".korvi_vault.key");
    ASSERT_TRUE(exists(vault));

    struct stat st {};
    ASSERT_EQ(stat(vault.c_str(), &st), 0);
    // The mask keeps the nine permission bits, which must allow reading and writing to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = read_file(vault);
    // Two UUIDs of 36 characters joined by a hyphen: 36 + 1 + 36 = 73, with the hyphen at index
    // 36.
    ASSERT_EQ(secret.size(), 73u);
    EXPECT_EQ(secret[14], '4');  // version nibble of the first UUID
    EXPECT_EQ(secret[36], '-');
    // A SHA-256 digest has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(resolve_vault_key(env.path("korvi.db")), key);
    EXPECT_EQ(read_file(vault), secret);
}

TEST(SqliteVaultKey, SecretWithLineEndIsTrimmedAndTheFileKept) {
    SqliteFileEnv env;
    std::filesystem::create_directory(env.path("sub"));
    // The line end must stay out of the hash: "my secret" alone gives the constant above, and any
    // other input a key that does not open the database.
    std::ofstream(env.path("sub/.korvi_vault.key")) << "my secret\r\n";
    EXPECT_EQ(resolve_vault_key(env.path("sub/app.db")), kMySecretKey);
    EXPECT_EQ(read_file(env.path("sub/.korvi_vault.key")), "my secret\r\n");
}

TEST(SqliteVaultKey, EnvironmentKeyWinsAndTheVaultIsNotTouched) {
    SqliteFileEnv env;
    config::set_env("SQLITE_PASSWORD", "  from password \t");
    EXPECT_EQ(resolve_vault_key(env.path("korvi.db")), "from password");
    // Now both variables are set and KORVI_DB_KEY wins. A trim that knew ASCII blanks alone would
    // leave these spaces in the key.
    config::set_env("KORVI_DB_KEY", "\xe2\x80\x83primary\xc2\xa0");  // em space, no-break space
    EXPECT_EQ(resolve_vault_key(env.path("korvi.db")), "primary");
    EXPECT_FALSE(exists(env.path(".korvi_vault.key")));

    // A blank KORVI_DB_KEY hides SQLITE_PASSWORD: no environment key at all.
    config::set_env("KORVI_DB_KEY", "   ");
    EXPECT_FALSE(sqlite_env_key());
    // The length of 64 shows that the derived vault key took over.
    EXPECT_EQ(resolve_vault_key(env.path("korvi.db")).size(), 64u);
    EXPECT_TRUE(exists(env.path(".korvi_vault.key")));
}

// A key that would be lost must stop the start instead: an unreadable or empty
// vault is never replaced, and a secret that cannot be saved is never used.
TEST(SqliteVaultKey, VaultsThatCannotBeReadOrSavedFailAndAreLeftAsTheyAre) {
    SqliteFileEnv env;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string database;
        std::string vault;
    };
    const Case cases[] = {
        {"vault is a folder", [&] { std::filesystem::create_directories(env.path("a/.korvi_vault.key")); },
         env.path("a/korvi.db"), env.path("a/.korvi_vault.key")},
        {"vault is not UTF-8", [&] {
             std::filesystem::create_directories(env.path("b"));
             std::ofstream(env.path("b/.korvi_vault.key")) << "\xff\xfe secret";
         },
         env.path("b/korvi.db"), env.path("b/.korvi_vault.key")},
        {"vault is blank", [&] {
             std::filesystem::create_directories(env.path("c"));
             std::ofstream(env.path("c/.korvi_vault.key")) << " \n";
         },
         env.path("c/korvi.db"), env.path("c/.korvi_vault.key")},
        {"folder of the vault is missing", [] {}, env.path("missing/korvi.db"), env.path("missing/.korvi_vault.key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const bool existed = exists(c.vault);
        // A folder has no content to read, so for that case just its existence is compared.
        const std::string before = existed && !std::filesystem::is_directory(c.vault) ? read_file(c.vault) : "";
        try {
            resolve_vault_key(c.database);
            ADD_FAILURE() << "a key was handed out";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
        }
        EXPECT_EQ(exists(c.vault), existed);
        if (existed && !std::filesystem::is_directory(c.vault)) {
            EXPECT_EQ(read_file(c.vault), before);
        }
    }
}

}  // namespace
}  // namespace korvi::db
