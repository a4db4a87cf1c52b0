/*
 * Checks how settings are read from environment variables and .env files, using the real process
 * environment and a real folder tree. The fixture clears the listed variables and moves into a
 * fresh folder below a temporary root, so a test controls both inputs. Tests then set variables or
 * write files, trigger a read, and look either at the returned AppConfig or at the raw variable,
 * since loading a file writes its keys into the environment. Environment and current folder belong
 * to the whole process, so two of these tests must not run at once in the same process.
 */
#include "config/app_config.hpp"
#include "config/env.hpp"
#include "config/env_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace korvi::config {
namespace {

namespace fs = std::filesystem;

// SetUp saves and clears these names, ParseRules clears them again for each row, and TearDown
// restores them. A variable that a test sets without being listed here would keep its value for
// the tests that follow.
const char* const kVariables[] = {
    "POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DB", "POSTGRES_URL",
    "DATABASE_URL", "POSTGRES_MAX_CONNECTIONS", "SQLITE_DB_NAME", "SQLITE_USERNAME", "SQLITE_PASSWORD",
    "SQLITE_URL", "SQLITE_DATABASE_URL", "DATABASE_MAX_CONNECTIONS", "EMAIL_PROVIDER", "SMTP_HOST", "SMTP_PORT",
    "SMTP_USERNAME", "SMTP_PASSWORD", "SMTP_FROM_EMAIL", "SMTP_FROM_NAME", "SMTP_SECURE", "RESEND_API_KEY",
    "SENDGRID_API_KEY", "OTP_EXPIRY_MINUTES", "SERVER_HOST", "SERVER_PORT", "APP_ENV", "FORCE_DEV_MODE",
    "OTP_DEV_MODE", "JWT_SECRET", "ENABLE_HTTP_SERVER", "ENABLE_AUTO_SYNC", "KORVI_TEST_A", "KORVI_TEST_B",
    "KORVI_TEST_C"};

// Every setting unset, the current folder a fresh empty one (so that no .env
// of the checkout is found), all restored afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            // Saved before it is unset. An empty optional means the variable did not exist, which
            // TearDown has to tell apart from one set to an empty string.
            saved_.emplace_back(name, env_raw(name));
            unset_env(name);
        }
        old_cwd_ = fs::current_path();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/korvi-config-XXXXXX";
        root_ = mkdtemp(pattern);
        // Two levels below the root leave room for files above the current folder: both
        // root_/a/.env and root_/.env can be reached from here by the upward search.
        work_ = root_ / "a" / "b";
        fs::create_directories(work_);
        fs::current_path(work_);
    }
    void TearDown() override {
        // Steps out of the temporary tree before deleting it; otherwise the process would be left
        // in a folder that no longer exists.
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
        for (auto& [name, value] : saved_) {
            if (value) {
                set_env(name, *value);
            } else {
                unset_env(name);
            }
        }
    }
    // Creates missing parent folders and replaces an existing file. Binary mode keeps line endings
    // and a byte order mark exactly as given, and the temporary stream closes at the end of the
    // statement, so the content is in the file before the next read.
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    fs::path old_cwd_, root_, work_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
    AppConfig c = from_env();
    EXPECT_EQ(c.postgres_host, "localhost");
    EXPECT_EQ(c.postgres_port, 5432);
    EXPECT_EQ(c.postgres_user, "postgres");
    EXPECT_EQ(c.postgres_password, "");
    EXPECT_EQ(c.postgres_db, "korvi_db");
    // The default host alone builds no PostgreSQL URL; POSTGRES_HOST has to be set for that. With
    // none known, database_url below falls back to the SQLite URL.
    EXPECT_FALSE(c.postgres_url);
    EXPECT_EQ(c.postgres_max_connections, 5u);
    EXPECT_EQ(c.postgres_statement_timeout_ms, 10000u);
    EXPECT_EQ(c.sqlite_url, "sqlite://korvi.db?mode=rwc");
    EXPECT_EQ(c.database_url, "sqlite://korvi.db?mode=rwc");
    EXPECT_EQ(c.database_max_connections, 10u);
    EXPECT_EQ(c.email.provider, "smtp");
    EXPECT_EQ(c.email.smtp_port, 465);
    EXPECT_TRUE(c.email.smtp_secure);
    EXPECT_EQ(c.email.smtp_from_name, "Korvi App");
    EXPECT_FALSE(c.email.otp_dev_mode);
    EXPECT_EQ(c.email.otp_expiry_minutes, 10);
    EXPECT_EQ(c.server_host, "127.0.0.1");
    EXPECT_EQ(c.server_port, 3001);
    EXPECT_EQ(c.app_env, "production");
    EXPECT_FALSE(c.enable_http_server);
    EXPECT_FALSE(c.enable_auto_sync);
}

// One row of the table: variables set on top of a cleared environment, a check of the result, and
// a label for failures. The check is a function because the rows look at fields of different
// types.
struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const AppConfig&)> check;
    const char* what;
};

// A number must parse as a whole or the default applies, with no error raised: "70000" is above
// 65535 and gives 5432, as do "5433 " and "+", while "0" is a valid number and stays 0. Flags
// follow two rules: SMTP_SECURE accepts "1" but not "TRUE", whereas ENABLE_AUTO_SYNC accepts
// "TRUE" and "True". Neither takes "yes".
TEST_F(ConfigTest, ParseRules) {
    const std::vector<Case> cases = {
        {{{"POSTGRES_PORT", "+5433"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5433); }, "plus sign"},
        {{{"POSTGRES_PORT", " 5433"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "leading blank"},
        {{{"POSTGRES_PORT", "5433 "}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "trailing blank"},
        {{{"POSTGRES_PORT", "70000"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "overflow"},
        {{{"POSTGRES_PORT", "-1"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "minus on unsigned"},
        {{{"POSTGRES_PORT", "+"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "sign alone"},
        {{{"POSTGRES_PORT", ""}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 5432); }, "empty number"},
        {{{"POSTGRES_PORT", "0"}}, [](auto& c) { EXPECT_EQ(c.postgres_port, 0); }, "zero"},
        {{{"OTP_EXPIRY_MINUTES", "-5"}}, [](auto& c) { EXPECT_EQ(c.email.otp_expiry_minutes, -5); }, "signed"},
        {{{"POSTGRES_URL", "   "}, {"DATABASE_URL", "postgresql://h/db"}},
         [](auto& c) {
             EXPECT_EQ(c.postgres_url, "postgresql://h/db");
             EXPECT_EQ(c.database_url, "postgresql://h/db");
         },
         "blank POSTGRES_URL"},
        {{{"DATABASE_URL", "Postgres://h/db"}},
         [](auto& c) {
             // The scheme is compared case-sensitively: this text is not taken as a PostgreSQL
             // URL, yet database_url still carries it unchanged.
             EXPECT_FALSE(c.postgres_url);
             EXPECT_EQ(c.database_url, "Postgres://h/db");
         },
         "capital P"},
        {{{"POSTGRES_HOST", "db"}},
         [](auto& c) { EXPECT_EQ(c.postgres_url, "postgres://postgres:@db:5432/korvi_db"); }, "built URL"},
        {{{"POSTGRES_HOST", "db"}, {"POSTGRES_USER", "a@b"}, {"POSTGRES_PASSWORD", "p:/@#?x"},
          {"POSTGRES_DB", "my db"}},
         [](auto& c) { EXPECT_EQ(c.postgres_url, "postgres://a%40b:p%3A%2F%40%23%3Fx@db:5432/my%20db"); },
         "built URL is percent-encoded"},
        {{{"POSTGRES_HOST", "db"}},
         [](auto& c) { EXPECT_EQ(c.database_url, "postgres://postgres:@db:5432/korvi_db"); },
         "database_url follows postgres_url"},
        {{{"POSTGRES_HOST", ""}}, [](auto& c) { EXPECT_FALSE(c.postgres_url); }, "empty host"},
        {{{"SQLITE_URL", ""}}, [](auto& c) { EXPECT_EQ(c.sqlite_url, ""); }, "empty SQLITE_URL"},
        {{{"SQLITE_DATABASE_URL", "sqlite://x.db"}}, [](auto& c) { EXPECT_EQ(c.sqlite_url, "sqlite://x.db"); },
         "second SQLite name"},
        {{{"SQLITE_DB_NAME", "other.db"}}, [](auto& c) { EXPECT_EQ(c.sqlite_url, "sqlite://other.db?mode=rwc"); },
         "built SQLite URL"},
        {{{"SQLITE_USERNAME", "  "}}, [](auto& c) { EXPECT_FALSE(c.sqlite_username); }, "blank optional"},
        {{{"SQLITE_USERNAME", " a "}}, [](auto& c) { EXPECT_EQ(c.sqlite_username, " a "); }, "untrimmed optional"},
        {{{"SMTP_SECURE", ""}}, [](auto& c) { EXPECT_FALSE(c.email.smtp_secure); }, "strict flag empty"},
        {{{"SMTP_SECURE", "TRUE"}}, [](auto& c) { EXPECT_FALSE(c.email.smtp_secure); }, "strict flag case"},
        {{{"SMTP_SECURE", "yes"}}, [](auto& c) { EXPECT_FALSE(c.email.smtp_secure); }, "strict flag yes"},
        {{{"SMTP_SECURE", "1"}}, [](auto& c) { EXPECT_TRUE(c.email.smtp_secure); }, "strict flag 1"},
        {{{"ENABLE_AUTO_SYNC", "TRUE"}}, [](auto& c) { EXPECT_TRUE(c.enable_auto_sync); }, "lenient TRUE"},
        {{{"ENABLE_AUTO_SYNC", "True"}}, [](auto& c) { EXPECT_TRUE(c.enable_auto_sync); }, "lenient True"},
        {{{"ENABLE_AUTO_SYNC", "yes"}}, [](auto& c) { EXPECT_FALSE(c.enable_auto_sync); }, "lenient yes"},
        {{{"APP_ENV", "development"}},
         [](auto& c) {
             // APP_ENV alone switches nothing on; both flags also need FORCE_DEV_MODE.
             EXPECT_FALSE(c.email.otp_dev_mode);
             EXPECT_FALSE(c.enable_http_server);
         },
         "development without FORCE_DEV_MODE"},
        {{{"APP_ENV", "Development"}, {"FORCE_DEV_MODE", "1"}},
         [](auto& c) { EXPECT_FALSE(c.email.otp_dev_mode); }, "capital D"},
        {{{"APP_ENV", "development"}, {"FORCE_DEV_MODE", "true"}},
         [](auto& c) {
             EXPECT_TRUE(c.email.otp_dev_mode);
             EXPECT_TRUE(c.enable_http_server);
         },
         "development mode"},
        {{{"APP_ENV", "development"}, {"FORCE_DEV_MODE", "true"}, {"OTP_DEV_MODE", "0"}},
         [](auto& c) {
             // OTP_DEV_MODE overrides its own flag only, so the HTTP server flag still follows
             // development mode.
             EXPECT_FALSE(c.email.otp_dev_mode);
             EXPECT_TRUE(c.enable_http_server);
         },
         "own variable beats development mode"},
        {{{"SMTP_USERNAME", "me@example.test"}},
         [](auto& c) { EXPECT_EQ(c.email.smtp_from_email, "me@example.test"); }, "sender from user name"},
        {{{"SMTP_USERNAME", "me@example.test"}, {"SMTP_FROM_EMAIL", ""}},
         [](auto& c) { EXPECT_EQ(c.email.smtp_from_email, ""); }, "sender set empty"},
        {{{"SERVER_HOST", "\xff"}}, [](auto& c) { EXPECT_EQ(c.server_host, "127.0.0.1"); }, "not UTF-8 is unset"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // SetUp runs once for the whole table, not per row. Without this, POSTGRES_HOST from one
        // row would still build a URL in the rows after it.
        for (const char* name : kVariables) unset_env(name);
        for (auto [name, value] : test.env) set_env(name, value);
        test.check(from_env());
    }
}

// Unquoted values lose surrounding blanks, and # starts a comment only after a blank, so a#b stays
// whole. Single quotes keep everything literally; double quotes expand variables and escapes. A
// malformed line gives nullopt, which differs from "KEY=", a valid line with an empty value.
TEST_F(ConfigTest, EnvLineSyntax) {
    set_env("KORVI_TEST_A", "outer");
    struct Line {
        const char* text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The C++ text \\n is a backslash followed by an n: the single-quoted row must return those
    // two characters, the double-quoted one a real newline.
    const Line lines[] = {
        {"KEY=value", {{"KEY", "value"}}},
        {"export KEY = spaced value  ", {{"KEY", "spaced value"}}},
        {"KEY=value # comment", {{"KEY", "value"}}},
        {"KEY=a#b", {{"KEY", "a#b"}}},
        {"KEY='single $KORVI_TEST_A \\n'", {{"KEY", "single $KORVI_TEST_A \\n"}}},
        {"KEY=\"double ${KORVI_TEST_A}\\n\"", {{"KEY", "double outer\n"}}},
        {"KEY=$KORVI_TEST_A/x", {{"KEY", "outer/x"}}},
        {"KEY=", {{"KEY", ""}}},
        {"KEY=\"unclosed", std::nullopt},
        {"no equals sign", std::nullopt},
        {"=value", std::nullopt},
    };
    for (const Line& line : lines) {
        EXPECT_EQ(parse_env_line(line.text), line.expected) << line.text;
    }
}

TEST_F(ConfigTest, EnvFileReplacesTheEnvironmentAndIsReappliedAtEveryRead) {
    set_env("SERVER_HOST", "from-process");
    // One file combines a byte order mark, a comment, an empty line, a CRLF ending and a repeated
    // key. The host must come back without the carriage return. It lies one folder above the
    // current one, so the upward search is needed to find it.
    write(root_ / "a" / ".env", "\xEF\xBB\xBF# comment\n\nSERVER_HOST=from-file\r\nKORVI_TEST_A=1\nKORVI_TEST_A=2\n");
    EXPECT_EQ(from_env().server_host, "from-file");
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "2");  // last value of a repeated key

    // from_env() applies the files itself, so no explicit load is needed between this write and
    // the read.
    write(root_ / "a" / ".env", "SERVER_HOST=changed\n");
    EXPECT_EQ(from_env().server_host, "changed");
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "2");  // a removed key keeps its last value
}

// A read skips applying unchanged files, so every kind of change must still
// show at the very next read: a candidate appearing, edited in place (same
// size), replaced by a rename, a better candidate above and gone again, a
// value set directly in the environment, another current folder, a linked file's target edited.
TEST_F(ConfigTest, EveryChangeOfTheFilesAppliesAtTheNextRead) {
    // This folder is not above work_, so its .env stays out of reach until a step makes it the
    // current folder.
    const fs::path elsewhere = root_ / "elsewhere";
    write(elsewhere / ".env", "KORVI_TEST_A=elsewhere\n");
    write(root_ / "target.env", "KORVI_TEST_A=target\n");
    // Steps build on each other and their order matters: removing desktop/.env brings back
    // "renamed", which was written two steps earlier.
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expected;
    };
    // "created" and "changed" both have seven letters, so the second step leaves the file size as
    // it was and a comparison of sizes alone would miss it.
    const Step steps[] = {
        {"a first candidate appears", [&] { write(work_ / ".env", "KORVI_TEST_A=created\n"); }, "created"},
        {"edited in place, same size", [&] { write(work_ / ".env", "KORVI_TEST_A=changed\n"); }, "changed"},
        {"replaced by a rename",
         [&] {
             // The new content is written under another name and then moved over the old file, so
             // the path stays the same while the file behind it is a different one.
             write(work_ / ".env.new", "KORVI_TEST_A=renamed\n");
             fs::rename(work_ / ".env.new", work_ / ".env");
         },
         "renamed"},
        {"a better candidate above", [&] { write(root_ / "desktop" / ".env", "KORVI_TEST_A=desktop\n"); }, "desktop"},
        {"the better one removed", [&] { fs::remove(root_ / "desktop" / ".env"); }, "renamed"},
        {"set directly in the environment", [&] { set_env("KORVI_TEST_A", "direct"); }, "renamed"},
        {"another current folder", [&] { fs::current_path(elsewhere); }, "elsewhere"},
        {"a link to a file",
         [&] {
             // create_symlink fails if the path already exists, so the plain file has to go first.
             fs::remove(elsewhere / ".env");
             fs::create_symlink(root_ / "target.env", elsewhere / ".env");
         },
         "target"},
        {"the link's target edited", [&] { write(root_ / "target.env", "KORVI_TEST_A=edited\n"); }, "edited"},
    };
    // Sets the starting point: the first step must be noticed as a change against this load.
    load_env_file();
    for (const Step& step : steps) {
        step.change();
        // Asked before from_env(), because that read applies the files again and so would hide the
        // change.
        EXPECT_FALSE(env_files_current()) << step.what;
        // No file here sets SERVER_HOST, so the default is expected. The call matters mainly for
        // its side effect, the updated variable that the next check reads.
        EXPECT_EQ(from_env().server_host, "127.0.0.1");
        EXPECT_EQ(env_raw("KORVI_TEST_A"), step.expected) << step.what;
    }
}

// The search ends at the first candidate that loads completely. Here that is desktop/.env at the
// root, although work_/.env lies in the current folder itself.
TEST_F(ConfigTest, DesktopEnvWinsAndABrokenFileFallsThroughKeepingItsFirstLines) {
    // desktop/.env found further up beats a plain .env nearer.
    write(root_ / "desktop" / ".env", "KORVI_TEST_A=desktop\nKORVI_TEST_B=desktop\n");
    write(work_ / ".env", "KORVI_TEST_A=plain\n");
    load_env_file();
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "desktop");

    // A syntax error on the third line: the first two stay, the next candidate applies on top.
    unset_env("KORVI_TEST_A");
    // The first load set this variable. Only after clearing it does the last check prove that the
    // line behind the broken one was not applied.
    unset_env("KORVI_TEST_B");
    write(root_ / "desktop" / ".env", "KORVI_TEST_A=desktop\nKORVI_TEST_C=kept\nbroken line\nKORVI_TEST_B=never\n");
    load_env_file();
    // The plain file sets A again but does not mention C, so A is overwritten and C survives from
    // the failed file.
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "plain");
    EXPECT_EQ(env_raw("KORVI_TEST_C"), "kept");
    EXPECT_FALSE(env_raw("KORVI_TEST_B"));
}

// Files are added from the lowest rank to the highest while the earlier ones stay, so each check
// shows the newcomer winning: .env beside the executable, then resources/.env, then
// ../Resources/.env. The executable's folder is passed in, so nothing has to be placed beside the
// real test program.
TEST_F(ConfigTest, CandidatesBesideTheExecutableComeFirstInTheirOrder) {
    const fs::path exe = root_ / "app" / "bin";
    write(work_ / "desktop" / ".env", "KORVI_TEST_A=desktop\n");
    write(exe / ".env", "KORVI_TEST_A=beside\n");
    load_env_files(exe);
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "beside");
    write(exe / "resources" / ".env", "KORVI_TEST_A=resources\n");
    load_env_files(exe);
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "resources");
    write(root_ / "app" / "Resources" / ".env", "KORVI_TEST_A=bundle\n");
    load_env_files(exe);
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "bundle");

    // Only a folder named .env beside the executable: it exists, fails to load,
    // and the search goes on upward from the current folder.
    const fs::path other = root_ / "other";
    fs::create_directories(other / ".env");
    load_env_files(other);
    // The variable held "bundle" before this load, so the new value proves that the search went on
    // to work_/desktop/.env, written at the start.
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "desktop");
}

TEST_F(ConfigTest, AFolderNamedEnvDoesNotLoad) {
    fs::create_directories(work_ / ".env");
    // This is the grandparent of the current folder. The folder named .env must not end the search
    // before it gets here.
    write(root_ / ".env", "KORVI_TEST_A=above\n");
    load_env_file();
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "above");
}

// Four threads with odd numbers write a variable while four with even numbers do full reads, 200
// rounds each. setenv may move the environment while getenv looks through it, so calls that were
// not coordinated could crash or return garbage.
TEST_F(ConfigTest, ConcurrentReadsAndWritesOfTheEnvironmentAreSafe) {
    // The file sets only A and the writers touch only B, so the final value of A does not depend
    // on how the threads interleave.
    write(work_ / ".env", "KORVI_TEST_A=steady\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2) {
                    set_env("KORVI_TEST_B", std::to_string(i));
                } else {
                    EXPECT_EQ(from_env().server_host, "127.0.0.1");
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(env_raw("KORVI_TEST_A"), "steady");
    // Unchanged values are not written again.
    EXPECT_FALSE(set_env("KORVI_TEST_A", "steady"));
    // The return value tells whether something was written: false for the equal value above, true
    // for a different one.
    EXPECT_TRUE(set_env("KORVI_TEST_A", "new"));
}

}  // namespace
}  // namespace korvi::config
