/*
 * Builds a document record from a PostgreSQL or SQLite result row and writes it as JSON. The
 * columns are read as plain strings, so the record has no state for a missing value.
 */
#include "models/rows/document_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
DocumentRow read(const Rows& rows, std::size_t i) {
    using std::string;
    return DocumentRow{
        .id = db::get<string>(rows, i, "id"),
        .user_id = db::get<string>(rows, i, "user_id"),
        .url = db::get<string>(rows, i, "url"),
    };
}

}  // namespace

// Rows is deduced from the argument, which is the only difference between the two factories.
DocumentRow DocumentRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
DocumentRow DocumentRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void DocumentRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("url", url)
        .end_object();
}

}  // namespace korvi::models
