/*
 * Reads and saves a user's settings record in the store that db::Store::from picks for the call. A
 * save is one transaction in either store: look the record up, change or insert it, then read it
 * back for the caller. The id found by the lookup is kept, and a new UUID is made only when there
 * is none. The cloud path first takes a lock for the user, which the lookup depends on.
 */
#include "service/setting_service.hpp"

#include "db/postgres_transaction.hpp"
#include "db/store.hpp"
#include "utils/uuid.hpp"

#include <optional>
#include <string>
#include <utility>

namespace korvi::service::setting_service {
namespace {

using db::optional_text;
using db::SqlParams;
using models::AppSettingRow;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

constexpr db::Statement kSettingsLookup{
    .postgres = "SELECT id, user_id, used_version, latest_version FROM tbl_app_setting WHERE user_id = $1 LIMIT 1",
    .sqlite = "SELECT id, user_id, used_version, latest_version FROM tbl_app_setting WHERE user_id = ? LIMIT 1"};

// Nothing in the schema keeps a user to one record: the saves of one user take
// turns (PostgreSQL: a lock per user for the transaction; SQLite: the write
// transaction), so the second of two first saves finds the first's record.
constexpr db::Statement kLockUserSettings{
    .postgres = "SELECT pg_advisory_xact_lock(hashtextextended('tbl_app_setting:' || $1::text, 0))",
    .sqlite = {}};
// The conflict is on id, not on user_id, so this changes an existing record only when given the id
// that the lookup found. A fresh id inserts.
constexpr db::Statement kUpsertSetting{
    .postgres = "INSERT INTO tbl_app_setting (id, user_id, used_version, latest_version) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT(id) DO UPDATE SET used_version = EXCLUDED.used_version, "
                "latest_version = EXCLUDED.latest_version",
    .sqlite = {}};
// SQLite 3.15 has no upsert: the record found is changed, else one inserted.
constexpr db::Statement kUpdateSetting{
    .postgres = {}, .sqlite = "UPDATE tbl_app_setting SET used_version = ?, latest_version = ? WHERE id = ?"};
// Parameters are bound by position: the id comes first here but last in the update.
constexpr db::Statement kInsertSetting{
    .postgres = {},
    .sqlite = "INSERT INTO tbl_app_setting (id, user_id, used_version, latest_version) VALUES (?, ?, ?, ?)"};

template <class Rows>
AppSettingRow only_row(const Rows& rows) {
    // The read-back follows a write in the same transaction, so no row here is an error and not an
    // empty result.
    if (rows.size() == 0) db::throw_no_rows();
    return db::read_row<AppSettingRow>(rows, 0);
}

Task<AppSettingRow> save_in_cloud(const db::PgPool& pool, const models::SaveSettingRequest& request) {
    auto body = [&request](db::PgLease& c) -> Task<AppSettingRow> {
        SqlParams user = db::params(request.user_id);
        // Has to come before the lookup: otherwise two first saves could both find nothing and
        // insert under different ids. The lock ends with the transaction, so there is no unlock
        // step.
        co_await c.query(kLockUserSettings.postgres, user);
        db::PgRows found = co_await c.query(kSettingsLookup.postgres, user);
        std::string id = found.size() > 0 ? db::get<std::string>(found, 0, "id") : util::new_uuid_v4();
        // Both versions are written each time: a request with only used_version sets
        // latest_version to null.
        SqlParams values = db::params(id, request.user_id, optional_text(request.used_version),
                                      optional_text(request.latest_version));
        co_await c.query(kUpsertSetting.postgres, values);
        db::PgRows stored = co_await c.query(kSettingsLookup.postgres, user);
        co_return only_row(stored);
    };
    // Awaited here and not handed on, because body and the request it refers to must stay alive
    // until the transaction ends.
    co_return co_await db::postgres_transaction(pool, body);
}

// Unlike the cloud body, this one is a plain function: its queries run one after another on the
// connection without suspending.
Task<AppSettingRow> save_locally(const db::SqlitePool& pool, const models::SaveSettingRequest& request) {
    auto body = [&request](db::SqliteConnection& c) {
        SqlParams user = db::params(request.user_id);
        db::SqliteRows found = c.query(kSettingsLookup.sqlite, user);
        if (!found.empty()) {
            c.query(kUpdateSetting.sqlite, db::params(optional_text(request.used_version),
                                                      optional_text(request.latest_version),
                                                      db::get<std::string>(found, 0, "id")));
        } else {
            c.query(kInsertSetting.sqlite, db::params(util::new_uuid_v4(), request.user_id,
                                                      optional_text(request.used_version),
                                                      optional_text(request.latest_version)));
        }
        return only_row(c.query(kSettingsLookup.sqlite, user));
    };
    co_return co_await pool.transaction(std::move(body));
}

}  // namespace

Task<std::optional<AppSettingRow>> get_setting(const db::AppState& state, std::string_view user_id) {
    db::Store store = co_await db::Store::from(state);
    // The view is read only after the store is chosen, so the caller's text must live until then;
    // from here on the parameters use their own copy.
    auto user = db::params(std::string(user_id));
    co_return co_await store.fetch_optional<AppSettingRow>(kSettingsLookup, std::move(user));
}

Task<AppSettingRow> save_setting(const db::AppState& state, const models::SaveSettingRequest& request) {
    db::Store store = co_await db::Store::from(state);
    // A null cloud pointer means that the local store was chosen.
    if (const db::PgPool* cloud = store.cloud()) co_return co_await save_in_cloud(*cloud, request);
    co_return co_await save_locally(*store.local(), request);
}

}  // namespace korvi::service::setting_service
