#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// The fifteen columns of a saved request (tbl_new_tab) that every tab
// statement selects, in their order; TabRow and TabWithFolderRow extend them.
struct TabFields {
    std::string id;
    std::string app_env_id;
    std::optional<std::string> folder_id;
    std::string name;
    std::string method_name;
    std::optional<std::string> tab_name;
    std::optional<std::string> payload;
    std::optional<std::string> headers;
    std::optional<std::string> authorization;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    std::optional<std::string> protocol;
    std::optional<std::string> body_type;
    bool is_active = false;
    std::string created_at;

    template <class Rows>
    static TabFields read(const Rows& rows, std::size_t row);
    void write_members(json::Writer& w) const;
};

// A saved request, a row of tbl_new_tab.
struct TabRow : TabFields {
    std::optional<std::string> workspace_id;  // absent when the statement leaves the column out

    static TabRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static TabRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
    // The pretty JSON text that the sync log stores.
    std::string serialize_pretty() const;
};

}  // namespace korvi::models
