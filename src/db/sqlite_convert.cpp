#include "db/sqlite_convert.hpp"

#include "db/log.hpp"
#include "db/sqlite_pool.hpp"
#include "utils/offload.hpp"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace korvi::db {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

SqlitePoolOptions plain_file(const std::string& path, int flags) {
    SqlitePoolOptions options;
    options.filename = path;
    options.open_flags = flags;
    options.foreign_keys = false;
    return options;
}

// Moves every row of the write-ahead log into the database file, so that the
// rename below carries them along. Fails when the log cannot be emptied.
void checkpoint_write_ahead_log(const std::string& path) {
    {
        auto connection = open_sqlite_connection(plain_file(path, SQLITE_OPEN_READWRITE));
        SqliteRows result = connection->query("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto* busy = result.empty() ? nullptr : std::get_if<std::int64_t>(&result.at(0, 0));
        if (!busy || *busy != 0) {
            throw AppError::from_database_error(
                "could not checkpoint the write-ahead log of " + path + ": the database is busy");
        }
    }  // closing the last connection also removes an empty log
    std::error_code ec;
    const std::string wal = path + "-wal";
    if (entry_exists(wal) && fs::file_size(wal, ec) != 0) {
        throw AppError::from_database_error("could not checkpoint the write-ahead log of " + path);
    }
}

void export_encrypted_copy(const std::string& temp_path, const std::string& database_path, const std::string& key) {
    // The attached file inherits these flags: it must be allowed to create it.
    auto connection = open_sqlite_connection(plain_file(temp_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // Path and key are bound values, never SQL text.
    connection->query("ATTACH DATABASE ? AS encrypted KEY ?", {database_path, key});
    connection->query("SELECT sqlcipher_export('encrypted')");
    connection->query("DETACH DATABASE encrypted");
}

}  // namespace

bool is_plaintext_sqlite(const std::string& path) {
    static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                         'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::array<char, 16> head{};
    in.read(head.data(), head.size());
    return in.gcount() == 16 && std::equal(head.begin(), head.end(), kHeader);
}

std::optional<AppError> format_rename_error(const std::error_code& outcome) {
    if (!outcome) return std::nullopt;
    return AppError::from_database_error("Failed to rename database for encryption: " + outcome.message());
}

std::string conversion_temp_path(const std::string& database_path) {
    return fs::path(database_path).replace_extension("plain_migration_temp").string();
}

void convert_to_sqlcipher(const std::string& database_path, const std::string& key) {
    const std::string temp_path = conversion_temp_path(database_path);
    if (!entry_exists(database_path)) {
        // An interrupted conversion left the plaintext under the temporary
        // name: put it back rather than start an empty database beside it.
        if (!entry_exists(temp_path) || !is_plaintext_sqlite(temp_path)) return;
        std::error_code ec;
        fs::rename(temp_path, database_path, ec);
        if (auto error = format_rename_error(ec)) throw *error;
    }
    if (!is_plaintext_sqlite(database_path)) return;
    log_event(spdlog::level::info, "Existing plaintext SQLite database detected. Encrypting with SQLCipher...");

    checkpoint_write_ahead_log(database_path);
    if (entry_exists(temp_path)) remove_quietly(temp_path);

    std::error_code ec;
    fs::rename(database_path, temp_path, ec);
    if (auto error = format_rename_error(ec)) throw *error;

    try {
        export_encrypted_copy(temp_path, database_path, key);
    } catch (const AppError& error) {
        log_event(spdlog::level::warn, "SQLCipher migration failed (" + error::fmt_display(error) +
                                            "), restoring original plaintext database...");
        if (entry_exists(temp_path)) {
            remove_quietly(database_path);
            std::error_code restore;
            fs::rename(temp_path, database_path, restore);
        }
        throw;
    }

    remove_quietly(temp_path);
    // SQLite's own side files of this database only; after the checkpoint
    // they hold nothing, and they must not meet the encrypted file.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (entry_exists(database_path + suffix)) remove_quietly(database_path + suffix);
        if (entry_exists(temp_path + suffix)) remove_quietly(temp_path + suffix);
    }
    log_event(spdlog::level::info, "Database successfully encrypted at rest with SQLCipher.");
}

boost::asio::awaitable<void> migrate_to_sqlcipher(std::string database_path, std::string key) {
    auto job = [path = std::move(database_path), key = std::move(key)] { convert_to_sqlcipher(path, key); };
    co_await util::run_blocking(util::blocking_workers(), std::move(job));
}

}  // namespace korvi::db
