/*
 * Declares the record for one logged request and its response, filled from either database backend
 * and written as JSON.
 */
#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_request_history. PostgreSQL statements select time_ms as
// bigint and created_at as text.
struct HistoryRow {
    std::string id;
    std::string user_id;
    std::string method;
    std::string url;
    // The response side is optional, so a missing status stays distinct from a status of 0.
    std::optional<std::int32_t> status;
    std::optional<std::string> status_text;
    // Must match the type the reader asks for; a narrower field would not compile in its braced
    // initializer.
    std::optional<std::int64_t> time_ms;
    std::optional<double> size_kb;
    std::optional<std::string> headers;
    std::optional<std::string> body_content;
    std::optional<std::string> response_body;
    std::string created_at;

    static HistoryRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static HistoryRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
