#pragma once

#include "db/sqlite_pool.hpp"

#include <optional>
#include <string>

namespace korvi::db {

// The URL to open: a given non-blank URL unchanged; else the development file
// "desktop/korvi.db" when it exists; else "korvi.db" in "com.korvi.desktop"
// under APPDATA, LOCALAPPDATA or ".", creating that folder.
std::string resolve_sqlite_url(const std::optional<std::string>& url);

// The file path of a "sqlite://PATH?..." URL; nothing for in-memory and other forms.
std::optional<std::string> sqlite_database_path(const std::string& url);

}  // namespace korvi::db
