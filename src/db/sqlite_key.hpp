#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi::db {

// KORVI_DB_KEY when set, else SQLITE_PASSWORD, trimmed; nothing when blank.
// A blank KORVI_DB_KEY hides SQLITE_PASSWORD.
std::optional<std::string> sqlite_env_key();

// The key of a file database: the environment key, else SHA-256 of a fixed
// context and the secret of ".korvi_vault.key" beside the database, as 64 hex
// digits. A missing vault file is created (mode 0600) with a new secret.
// Throws AppError (DatabaseError) when an existing vault file cannot be read
// or holds no secret, or a new one cannot be saved: a database must never be
// encrypted under a key that is then lost. An existing vault file is never
// rewritten.
std::string resolve_vault_key(std::string_view database_path);

// Where the vault of a database lives.
std::string vault_path_for(std::string_view database_path);

}  // namespace korvi::db
