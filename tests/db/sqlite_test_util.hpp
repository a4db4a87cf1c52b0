/*
 * Gives the SQLite tests a throwaway working folder and short ways to open files and look at what
 * is in them. A test builds the environment object first and takes its file paths from it. It then
 * passes them to the free functions, which turn a path into options, a connection or raw bytes.
 * Variables and the current folder belong to the whole process, so connections to files in the
 * folder should end before the object does.
 */
#pragma once

#include "config/env.hpp"
#include "db/sqlite_pool.hpp"
#include "support/run_async.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace korvi::db::testing {

using korvi::test::run_async;

// A fresh folder that is also the current folder, and the variables that the
// SQLite start-up reads, unset; both restored afterwards.
class SqliteFileEnv {
public:
    SqliteFileEnv() {
        for (const char* name : {"KORVI_DB_KEY", "SQLITE_PASSWORD", "APPDATA", "LOCALAPPDATA", "DATABASE_URL",
                                 "POSTGRES_URL", "POSTGRES_HOST", "DATABASE_MAX_CONNECTIONS"}) {
            // The old value is taken before the variable is unset. An empty optional marks one to
            // unset again at the end.
            saved_.emplace_back(name, config::env_raw(name));
            config::unset_env(name);
        }
        old_cwd_ = std::filesystem::current_path();
        // Inside the test program's own folder, whose empty .env ends the
        // settings search.
        std::string pattern = (std::filesystem::current_path() / "korvi-sqlite-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer.
        dir_ = mkdtemp(pattern.data());
        std::filesystem::current_path(dir_);
    }
    ~SqliteFileEnv() {
        // The folder is left before it is removed. The error code keeps a failed removal from
        // throwing out of the destructor.
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        for (auto& [name, value] : saved_) {
            if (value) {
                config::set_env(name, *value);
            } else {
                config::unset_env(name);
            }
        }
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::filesystem::path old_cwd_, dir_;
};

inline SqlitePoolOptions file_options(const std::string& path, std::optional<std::string> key = std::nullopt) {
    SqlitePoolOptions options;
    options.filename = path;
    options.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    options.key = std::move(key);
    return options;
}

inline std::unique_ptr<SqliteConnection> open_file(const std::string& path,
                                                   std::optional<std::string> key = std::nullopt) {
    return open_sqlite_connection(file_options(path, std::move(key)));
}

inline std::int64_t count_rows(SqliteConnection& c, const std::string& table) {
    return std::get<std::int64_t>(c.query("SELECT count(*) FROM " + table).at(0, 0));
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// symlink_status does not follow links, so a dangling link counts as existing, and a missing path
// gives false instead of an exception.
inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace korvi::db::testing
