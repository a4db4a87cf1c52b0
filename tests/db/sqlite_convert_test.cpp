/*
 * Turns plaintext SQLite files into encrypted ones with convert_to_sqlcipher and checks the
 * outcome by header, raw bytes or a row count under the key. Helpers build the plaintext file
 * first, one of them with rows still in the write-ahead log. Setup connections are released before
 * the conversion, except where an open reader is the condition under test. Child processes stage
 * what would hurt the test process itself: an exit without a close, and a limit on file size.
 */
#include "db/sqlite_convert.hpp"
#include "db/sqlite_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

namespace korvi::db {
namespace {

using namespace testing;

constexpr const char* kKey = "k3y with 'quotes'";

// Opened without a key, so the file is ordinary SQLite; the local connection is gone on return.
// Rows of 200 characters let the row count set the file size.
void make_plaintext(const std::string& path, int rows = 3) {
    auto c = open_file(path);
    c->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    for (int i = 0; i < rows; ++i) c->query("INSERT INTO t (v) VALUES (?)", {std::string(200, 'x')});
}

// A process that wrote rows in WAL mode and died before a checkpoint: the rows
// exist only in "<path>-wal".
void make_plaintext_with_rows_in_wal(const std::string& path) {
    make_plaintext(path, 2);
    // The child opens a connection of its own, because SQLite connections must not be carried
    // across a fork.
    const pid_t child = fork();
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // With automatic checkpoints off, the two inserts stay in the log instead of moving to the
        // main file.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "INSERT INTO t (v) VALUES ('wal 1'); INSERT INTO t (v) VALUES ('wal 2');", nullptr, nullptr,
                     nullptr);
        _exit(0);  // no close, no checkpoint
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(exists(path + "-wal"));
}

TEST(SqliteConvert, PlaintextFileBecomesEncryptedWithEveryRowIncludingThoseInItsWal) {
    SqliteFileEnv env;
    const std::string db = env.path("korvi.db");
    make_plaintext_with_rows_in_wal(db);
    ASSERT_TRUE(is_plaintext_sqlite(db));

    convert_to_sqlcipher(db, kKey);

    EXPECT_FALSE(is_plaintext_sqlite(db));
    EXPECT_FALSE(exists(env.path("korvi.plain_migration_temp")));
    EXPECT_FALSE(exists(db + "-wal"));
    EXPECT_FALSE(exists(db + "-shm"));
    auto c = open_file(db, kKey);
    // Two rows come from the main file and two from the log; a copy of the main file alone would
    // give 2.
    EXPECT_EQ(count_rows(*c, "t"), 4);
    EXPECT_EQ(count_rows(*c, "t WHERE v LIKE 'wal %'"), 2);
}

TEST(SqliteConvert, KeyedFileDoesNotOpenWithoutItsKey) {
    SqliteFileEnv env;
    const std::string db = env.path("korvi.db");
    make_plaintext(db);
    convert_to_sqlcipher(db, kKey);

    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
        try {
            open_file(db, key);
            ADD_FAILURE() << "opened with key " << key.value_or("(none)");
        } catch (const AppError& e) {
            // Code 26 is SQLITE_NOTADB: without the right key the first page does not read as a
            // database header.
            EXPECT_EQ(e.message(), "error returned from database: (code: 26) file is encrypted or is not a database");
        }
    }
    auto c = open_file(db, kKey);
    EXPECT_EQ(count_rows(*c, "t"), 3);
}

TEST(SqliteConvert, FilesThatAreNotPlaintextSqliteAreLeftAlone) {
    SqliteFileEnv env;
    struct Case {
        const char* name;
        std::string content;
    };
    // A plaintext database starts with a 16-byte header. The second case stops after 13 of those
    // bytes, so comparing just the bytes present would wrongly accept it.
    const Case cases[] = {
        {"empty.db", ""},
        {"short.db", std::string("SQLite format", 13)},
        {"other.db", "not a database at all, just some text"},
    };
    for (const Case& c : cases) {
        const std::string path = env.path(c.name);
        std::ofstream(path, std::ios::binary) << c.content;
        convert_to_sqlcipher(path, kKey);
        EXPECT_EQ(read_file(path), c.content) << c.name;
    }
    // An encrypted file is untouched as well.
    const std::string db = env.path("enc.db");
    make_plaintext(db);
    convert_to_sqlcipher(db, kKey);
    const std::string encrypted = read_file(db);
    // SQLCipher picks a random salt for a new file, so equal bytes show that this call did not
    // encrypt again.
    convert_to_sqlcipher(db, kKey);
    EXPECT_EQ(read_file(db), encrypted);
    // And a missing one stays missing.
    convert_to_sqlcipher(env.path("missing.db"), kKey);
    EXPECT_FALSE(exists(env.path("missing.db")));
}

TEST(SqliteConvert, SideFilesOfAnotherDatabaseAreNeverDeleted) {
    SqliteFileEnv env;
    // The log of this database is "data-wal". Side file names guessed from an added extension
    // would hit "data.db-wal", which belongs to another database.
    const std::string db = env.path("data");  // no extension
    make_plaintext(db);
    std::ofstream(env.path("data.db-wal")) << "belongs to data.db";
    std::ofstream(env.path("data.db-shm")) << "belongs to data.db";
    EXPECT_EQ(conversion_temp_path(db), env.path("data.plain_migration_temp"));

    convert_to_sqlcipher(db, kKey);

    EXPECT_FALSE(is_plaintext_sqlite(db));
    EXPECT_EQ(read_file(env.path("data.db-wal")), "belongs to data.db");
    EXPECT_EQ(read_file(env.path("data.db-shm")), "belongs to data.db");
}

TEST(SqliteConvert, LeftoverTemporaryFiles) {
    SqliteFileEnv env;
    const std::string db = env.path("korvi.db");
    const std::string temp = env.path("korvi.plain_migration_temp");

    // Alone: it holds the only copy of the data, so it is put back and converted.
    make_plaintext(temp, 5);
    convert_to_sqlcipher(db, kKey);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(count_rows(*open_file(db, kKey), "t"), 5);

    // Beside a plaintext database: the leftover is dropped.
    std::filesystem::remove(db);
    make_plaintext(db, 2);
    std::ofstream(temp) << "stale";
    convert_to_sqlcipher(db, kKey);
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(count_rows(*open_file(db, kKey), "t"), 2);
}

TEST(SqliteConvert, BusyWalAbortsTheConversionBeforeAnyFileMoves) {
    SqliteFileEnv env;
    const std::string db = env.path("korvi.db");
    make_plaintext_with_rows_in_wal(db);
    // A reader holding a snapshot keeps the checkpoint from emptying the log.
    auto reader = open_file(db);
    // BEGIN alone takes no lock in SQLite; the SELECT is what fixes the snapshot and pins the log.
    reader->execute_batch("BEGIN; SELECT count(*) FROM t;");

    EXPECT_THROW(convert_to_sqlcipher(db, kKey), AppError);
    EXPECT_TRUE(is_plaintext_sqlite(db));
    EXPECT_FALSE(exists(env.path("korvi.plain_migration_temp")));
    reader->execute_batch("COMMIT");
    EXPECT_EQ(count_rows(*reader, "t"), 4);
}

// The export runs out of space (a file size limit stands in for a full disk):
// the plaintext file is back under its name, unchanged.
TEST(SqliteConvert, FailedExportRestoresThePlaintextFile) {
    SqliteFileEnv env;
    const std::string db = env.path("korvi.db");
    // 400 rows of 200 characters need at least 80,000 bytes, well above the limit of 32,768 set
    // below, so the encrypted copy cannot fit.
    make_plaintext(db, 400);  // about 100 KiB
    const std::string before = read_file(db);

    const pid_t child = fork();
    if (child == 0) {
        // SIGXFSZ kills a process by default; once it is ignored, the write past the limit returns
        // an error that SQLite can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process, so the child takes it and the parent can go on
        // writing.
        rlimit limit{32 * 1024, 32 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            convert_to_sqlcipher(db, kKey);
        } catch (const AppError& e) {
            // Exit codes carry the verdict, since a gtest failure recorded in the child would not
            // reach the parent: 0 for the expected error, 2 for another AppError, 1 when nothing
            // was thrown.
            _exit(e.kind() == AppError::Kind::DatabaseError &&
                          e.message().starts_with("error returned from database: ")
                      ? 0
                      : 2);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(db), before);
    EXPECT_FALSE(exists(env.path("korvi.plain_migration_temp")));
}

TEST(SqliteConvert, RenameErrorText) {
    EXPECT_FALSE(format_rename_error(std::error_code()));
    auto error = format_rename_error(std::make_error_code(std::errc::permission_denied));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), AppError::Kind::DatabaseError);
    EXPECT_EQ(error->message(), "Failed to rename database for encryption: Permission denied");
}

}  // namespace
}  // namespace korvi::db
