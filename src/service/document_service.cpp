/*
 * Stores and lists the document URLs of a user. Each call obtains a Store from the application
 * state and hands it a statement pair together with its bound values. Errors from the store are
 * not caught here and reach the awaiting caller.
 */
#include "service/document_service.hpp"

#include "db/store.hpp"
#include "utils/uuid.hpp"

#include <utility>

namespace korvi::service::document_service {
namespace {

using models::DocumentRow;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

constexpr db::Statement kInsertDocument{.postgres = "INSERT INTO tbl_documents (id, user_id, url) VALUES ($1, $2, $3)",
                                        .sqlite = "INSERT INTO tbl_documents (id, user_id, url) VALUES (?, ?, ?)"};
// SQLite reads the new row back.
constexpr db::Statement kSelectDocument{.postgres = {},
                                        .sqlite = "SELECT id, user_id, url FROM tbl_documents WHERE id = ?"};
// Without an ORDER BY the order of the rows is not fixed.
constexpr db::Statement kDocumentsOfUser{.postgres = "SELECT id, user_id, url FROM tbl_documents WHERE user_id = $1",
                                         .sqlite = "SELECT id, user_id, url FROM tbl_documents WHERE user_id = ?"};

}  // namespace

// The id is generated here rather than by the database, so the row is fully known before the
// insert.
Task<DocumentRow> add_document(const db::AppState& state, const std::string& user_id, const std::string& url) {
    DocumentRow row{util::new_uuid_v4(), user_id, url};
    db::Store store = co_await db::Store::from(state);
    // The values follow the column order of kInsertDocument: id, user_id, url.
    auto values = db::params(row.id, row.user_id, row.url);
    co_await store.execute(kInsertDocument, std::move(values));
    // The cloud path must return here, because kSelectDocument has only a SQLite form.
    if (store.is_cloud()) co_return row;
    auto by_id = db::params(row.id);
    co_return co_await store.fetch_one<DocumentRow>(kSelectDocument, std::move(by_id));
}

Task<std::vector<DocumentRow>> list_documents(const db::AppState& state, const std::string& user_id) {
    db::Store store = co_await db::Store::from(state);
    auto user = db::params(user_id);
    co_return co_await store.fetch_all<DocumentRow>(kDocumentsOfUser, std::move(user));
}

}  // namespace korvi::service::document_service
