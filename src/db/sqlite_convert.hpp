#pragma once

#include "error/app_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <system_error>

namespace korvi::db {

// At least 16 bytes, beginning with "SQLite format 3\0". Any failure answers no.
bool is_plaintext_sqlite(const std::string& path);

// Nothing for a rename that worked; otherwise the DatabaseError
// "Failed to rename database for encryption: <system text>".
std::optional<AppError> format_rename_error(const std::error_code& outcome);

// Where the plaintext file waits during a conversion: the database path with
// its extension replaced by "plain_migration_temp".
std::string conversion_temp_path(const std::string& database_path);

// Turns a plaintext database file into a SQLCipher file under the same name,
// encrypted with key. Rows still in its write-ahead log are checkpointed into
// it first. A file that is not plaintext SQLite is left alone. On failure the
// plaintext file is back under its own name and a DatabaseError is thrown.
void convert_to_sqlcipher(const std::string& database_path, const std::string& key);

// convert_to_sqlcipher off the caller's thread.
boost::asio::awaitable<void> migrate_to_sqlcipher(std::string database_path, std::string key);

}  // namespace korvi::db
