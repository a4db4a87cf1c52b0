/*
 * Turns one request-history result row into a HistoryRow and writes that record out as a JSON
 * object. Each backend enters through its own factory, which passes its row set to one shared
 * template, so column names and types are stated once for PostgreSQL and SQLite. Data runs one
 * way, from row to struct to writer, and nothing is kept between calls.
 */
#include "models/rows/history_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
HistoryRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // Designated initializers must follow the declaration order of the struct, so a new column
    // takes the same position here as in the header. A field left out would still compile and keep
    // its default value.
    return HistoryRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .method = db::get_or_empty<string>(rows, i, "method"),
        .url = db::get_or_empty<string>(rows, i, "url"),
        .status = db::get<optional<std::int32_t>>(rows, i, "status"),
        .status_text = db::get<optional<string>>(rows, i, "status_text"),
        .time_ms = db::get<optional<std::int64_t>>(rows, i, "time_ms"),
        .size_kb = db::get<optional<double>>(rows, i, "size_kb"),
        .headers = db::get<optional<string>>(rows, i, "headers"),
        .body_content = db::get<optional<string>>(rows, i, "body_content"),
        .response_body = db::get<optional<string>>(rows, i, "response_body"),
        .created_at = db::get_or_empty<string>(rows, i, "created_at"),
    };
}

}  // namespace

HistoryRow HistoryRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
HistoryRow HistoryRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// The optionals are handed over whole, so the writer decides how an absent value looks.
void HistoryRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("method", method)
        .field("url", url)
        .field("status", status)
        .field("status_text", status_text)
        .field("time_ms", time_ms)
        .field("size_kb", size_kb)
        .field("headers", headers)
        .field("body_content", body_content)
        .field("response_body", response_body)
        .field("created_at", created_at)
        .end_object();
}

}  // namespace korvi::models
