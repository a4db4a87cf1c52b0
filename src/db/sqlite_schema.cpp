/*
 * Brings an SQLite database up to the current schema, in one job on one pool connection. The job
 * runs the creation script, then the follow-ups that add and fill columns, then the optional seed
 * of a development workspace, and last the follow-ups that add the remaining tables and indexes. A
 * failure of the script ends the job, while an AppError from a later statement is dropped and the
 * next one still runs. The work can be repeated on the same file: creations skip what exists,
 * repeated column additions fail without effect, and the updates touch only unfilled rows.
 */
#include "db/sqlite_schema.hpp"

#include "db/log.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <string>

namespace korvi::db {

namespace {

// A table that exists already is left as it is by IF NOT EXISTS, so a column added only here never
// reaches older files; it needs an ALTER TABLE among the follow-ups too. Deleting a user cascades
// to workspaces, their environments, and on to variables, folders and tabs. Deleting a folder
// removes its subfolders, but its tabs stay with folder_id set to NULL. SQLite acts on these
// references only where foreign keys are switched on, which the script does not do itself.
// tbl_deleted_records and tbl_recycle_bin reference nothing, so their rows outlive what they
// describe.
constexpr std::string_view kInitSchemaLf = R"(-- Primary database schema (SQLite / SQLCipher).
-- Flags are INTEGER 0/1; times set by the database are CURRENT_TIMESTAMP text.
CREATE TABLE IF NOT EXISTS tbl_user_master (
    id TEXT PRIMARY KEY NOT NULL,
    first_name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    is_verified INTEGER NOT NULL DEFAULT 0,
    otp_code TEXT,
    otp_purpose TEXT,
    otp_expires_at TEXT,
    token TEXT
);
CREATE TABLE IF NOT EXISTS tbl_user_mapping (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    invite_user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    is_invite INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS tbl_documents (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    url TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tbl_app_setting (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    used_version TEXT,
    latest_version TEXT
);
CREATE TABLE IF NOT EXISTS tbl_wordspace (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    "type" TEXT NOT NULL DEFAULT 'Private',
    password TEXT,
    color_code TEXT,
    icons TEXT,
    is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS tbl_app_environments (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL REFERENCES tbl_wordspace(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    color_code TEXT,
    icons TEXT
);
CREATE TABLE IF NOT EXISTS tbl_app_env_key_values (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    app_env_id TEXT NOT NULL REFERENCES tbl_app_environments(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    "values" TEXT,
    description TEXT,
    color_code TEXT,
    icons TEXT,
    is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS tbl_folder_name (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    app_env_id TEXT NOT NULL REFERENCES tbl_app_environments(id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES tbl_folder_name(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    color_code TEXT,
    icons TEXT
);
CREATE TABLE IF NOT EXISTS tbl_new_tab (
    id TEXT PRIMARY KEY NOT NULL,
    app_env_id TEXT NOT NULL REFERENCES tbl_app_environments(id) ON DELETE CASCADE,
    folder_id TEXT REFERENCES tbl_folder_name(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    method_name TEXT NOT NULL,
    tab_name TEXT,
    payload TEXT,
    headers TEXT,
    "authorization" TEXT,
    color_code TEXT,
    icons TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tbl_request_history (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    status INTEGER,
    status_text TEXT,
    time_ms INTEGER,
    size_kb REAL,
    headers TEXT,
    body_content TEXT,
    response_body TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tbl_sync_logs (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    user_name TEXT,
    action TEXT NOT NULL,        -- PUSH, PULL, CREATE, UPDATE, DELETE
    entity_type TEXT NOT NULL,   -- folder, tab, collection, environment
    entity_id TEXT,
    entity_name TEXT,
    details TEXT,
    previous_state TEXT,
    new_state TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sync_logs_user ON tbl_sync_logs(user_id);
CREATE INDEX IF NOT EXISTS idx_sync_logs_created_at ON tbl_sync_logs(created_at);
CREATE TABLE IF NOT EXISTS tbl_deleted_records (
    id TEXT PRIMARY KEY NOT NULL,
    entity_type TEXT NOT NULL,
    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_deleted_records_type ON tbl_deleted_records(entity_type);
CREATE TABLE IF NOT EXISTS tbl_recycle_bin (
    id TEXT PRIMARY KEY NOT NULL,
    original_id TEXT NOT NULL,
    name TEXT NOT NULL,
    item_type TEXT NOT NULL,
    method TEXT,
    url TEXT,
    deleted_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    deleted_by TEXT NOT NULL,
    original_location TEXT,
    payload TEXT NOT NULL,
    workspace_id TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_recycle_bin_expires_at ON tbl_recycle_bin(expires_at);
CREATE INDEX IF NOT EXISTS idx_recycle_bin_workspace ON tbl_recycle_bin(workspace_id);
)";

// Puts a CR before each LF, so "a\nb" grows from 3 to 4 characters. The input must have bare LF
// line ends: an existing CR LF would come out as CR CR LF. The LF itself has to stay, because it
// ends the "--" comments inside the script.
std::string with_crlf(std::string_view text) {
    std::string out;
    // Room for one added CR per 16 characters: 1600 characters reserve 1700, enough for 100 lines.
    // Text with shorter lines still works, at the cost of a reallocation.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Column additions fail harmlessly where the column exists: 3.15.2 has no
// ADD COLUMN IF NOT EXISTS.
constexpr std::array<std::string_view, 14> kFollowUpsBeforeSeed = {
    "ALTER TABLE tbl_user_master ADD COLUMN is_verified INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE tbl_user_master ADD COLUMN otp_code TEXT",
    "ALTER TABLE tbl_user_master ADD COLUMN otp_purpose TEXT",
    "ALTER TABLE tbl_user_master ADD COLUMN otp_expires_at TEXT",
    "ALTER TABLE tbl_user_master ADD COLUMN token TEXT",
    "CREATE INDEX IF NOT EXISTS idx_history_user_created ON tbl_request_history(user_id, created_at DESC)",
    "DROP TABLE IF EXISTS tbl_user_otp",
    "ALTER TABLE tbl_folder_name ADD COLUMN parent_id TEXT",
    "ALTER TABLE tbl_folder_name ADD COLUMN workspace_id TEXT",
    "ALTER TABLE tbl_new_tab ADD COLUMN protocol TEXT DEFAULT 'http'",
    "ALTER TABLE tbl_new_tab ADD COLUMN body_type TEXT DEFAULT 'none'",
    "ALTER TABLE tbl_new_tab ADD COLUMN workspace_id TEXT",
    "UPDATE tbl_folder_name SET workspace_id = (SELECT e.workspace_id FROM tbl_app_environments e "
    "WHERE e.id = tbl_folder_name.app_env_id) WHERE workspace_id IS NULL OR workspace_id = ''",
    "UPDATE tbl_new_tab SET workspace_id = (SELECT e.workspace_id FROM tbl_app_environments e "
    "WHERE e.id = tbl_new_tab.app_env_id) WHERE workspace_id IS NULL OR workspace_id = ''",
};

// COUNT without GROUP BY gives one row even for an empty table. Inactive workspaces do not count,
// so a database holding only an inactive ws_dev reads 0, and the seed then leaves that row
// inactive.
constexpr std::string_view kCountActiveWorkspaces = "SELECT COUNT(*) FROM tbl_wordspace WHERE is_active = 1";
// OR IGNORE keeps an existing ws_dev; the reference to usr_default still fails
// when that user does not exist.
constexpr std::string_view kSeedDevWorkspace =
    "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
    "VALUES ('ws_dev', 'usr_default', 'dev', 'Personal', 1)";

// The script itself creates tbl_sync_logs, tbl_deleted_records and
// tbl_recycle_bin IF NOT EXISTS before any of these run, so creating them
// again here could never change anything.
constexpr std::array<std::string_view, 25> kFollowUpsAfterSeed = {
    "ALTER TABLE tbl_sync_logs ADD COLUMN previous_state TEXT",
    "ALTER TABLE tbl_sync_logs ADD COLUMN new_state TEXT",
    R"(CREATE TABLE IF NOT EXISTS tbl_workspace_invites (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    workspace_name TEXT NOT NULL,
    inviter_user_id TEXT NOT NULL,
    inviter_email TEXT NOT NULL,
    invitee_email TEXT NOT NULL,
    invitee_user_id TEXT,
    role TEXT NOT NULL DEFAULT 'Editor',
    invite_code TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS tbl_user_session (
    user_id TEXT PRIMARY KEY NOT NULL REFERENCES tbl_user_master(id) ON DELETE CASCADE,
    token TEXT NOT NULL,
    last_active_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS tbl_open_tabs_state (
    id TEXT PRIMARY KEY NOT NULL,
    active_tab_id TEXT NOT NULL,
    tabs_json TEXT NOT NULL,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS tbl_tab_response_cache (
    tab_id TEXT PRIMARY KEY NOT NULL,
    response_json TEXT NOT NULL,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS tbl_workspace_members (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'Editor',
    status TEXT NOT NULL DEFAULT 'active',
    joined_at INTEGER NOT NULL,
    feature_overrides TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_ws ON tbl_workspace_members(workspace_id)",
    // The access check finds member rows and invitations by workspace, and
    // a user's own by id or lower-cased e-mail.
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_ws ON tbl_workspace_invites(workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_user ON tbl_workspace_members(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_email ON tbl_workspace_members(LOWER(email))",
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_user ON tbl_workspace_invites(invitee_user_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_email ON tbl_workspace_invites(LOWER(invitee_email))",
    "CREATE INDEX IF NOT EXISTS idx_workspace_user ON tbl_wordspace(user_id)",
    // The cloud schema's indexes on the links between rows, so that a
    // workspace's environments, an environment's variables, folders and tabs,
    // and a user's mappings are found without reading whole tables.
    "CREATE INDEX IF NOT EXISTS idx_user_mapping_user ON tbl_user_mapping(user_id)",
    "CREATE INDEX IF NOT EXISTS idx_user_mapping_invite ON tbl_user_mapping(invite_user_id)",
    "CREATE INDEX IF NOT EXISTS idx_environments_workspace ON tbl_app_environments(workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_env_key_values_env ON tbl_app_env_key_values(app_env_id)",
    "CREATE INDEX IF NOT EXISTS idx_folder_env ON tbl_folder_name(app_env_id)",
    "CREATE INDEX IF NOT EXISTS idx_tab_env ON tbl_new_tab(app_env_id)",
    "CREATE INDEX IF NOT EXISTS idx_tab_folder ON tbl_new_tab(folder_id)",
    R"(CREATE TABLE IF NOT EXISTS tbl_workspace_feature_flags (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    feature_key TEXT NOT NULL,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    updated_at INTEGER NOT NULL
))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ws_feature_flag_uniq ON tbl_workspace_feature_flags(workspace_id, feature_key)",
    // Accounts are looked up by e-mail in any letter case: without this every
    // such lookup reads the whole table.
    "CREATE INDEX IF NOT EXISTS idx_user_master_email_lower ON tbl_user_master(LOWER(email))",
    // Every request with a session token looks its account up by the token.
    "CREATE INDEX IF NOT EXISTS idx_user_master_token ON tbl_user_master(token)",
};

// Takes one statement per call, so that a failure costs just that statement and not the ones after
// it. Only AppError is dropped; another exception, such as std::bad_alloc, still ends the job. A
// mistyped statement is dropped as quietly as a repeated column addition, so check a new follow-up
// by its effect on the database.
void run_ignoring_failure(SqliteConnection& connection, std::string_view sql) {
    try {
        connection.execute_batch(sql);
    } catch (const AppError&) {
        // expected for additions of columns that exist already
    }
}

// The development workspace is seeded only into a database without any
// active workspace, and only when the count reads as the integer 0.
void seed_dev_workspace(SqliteConnection& connection) {
    // The result lives only inside this block, so it is released before the insert below writes to
    // the same connection.
    try {
        SqliteRows rows = connection.query(kCountActiveWorkspaces);
        if (rows.empty()) return;
        // get_if gives null when the cell holds another type than a 64-bit integer; that counts as
        // unknown, not as zero.
        const auto* count = std::get_if<std::int64_t>(&rows.at(0, 0));
        if (!count || *count != 0) return;
    } catch (const AppError&) {
        // An unreadable count skips the seed instead of failing the whole schema job, since the
        // workspace is optional.
        return;
    }
    // Nothing in this job inserts a user, so with foreign keys enforced a brand-new file gets no
    // workspace here. The failure is dropped, and a later run can succeed once usr_default exists
    // and there is still no active workspace.
    run_ignoring_failure(connection, kSeedDevWorkspace);
}

}  // namespace

std::string_view sqlite_init_schema() {
    // Converted on the first call and kept until the program ends, so the returned view stays
    // valid and later calls copy nothing. C++ makes this initialization safe when several threads
    // call at once.
    static const std::string script = with_crlf(kInitSchemaLf);
    return script;
}

// The pool is held by reference across the suspension, so the caller must keep it alive until the
// awaitable has finished.
boost::asio::awaitable<void> apply_sqlite_schema(const SqlitePool& pool) {
    auto job = [](SqliteConnection& connection) {
        // Has to come first, because the follow-ups alter, fill and index tables that it creates.
        // It is the one step here not wrapped against AppError.
        connection.execute_batch(sqlite_init_schema());
        // The array order matters: workspace_id is added before the updates fill it. A folder
        // whose environment 'e1' belongs to workspace 'w1' gets 'w1'; a filled row is skipped, and
        // one without a matching environment stays NULL. These steps matter for new files too,
        // since the script does not create workspace_id, protocol or body_type.
        for (std::string_view sql : kFollowUpsBeforeSeed) run_ignoring_failure(connection, sql);
        seed_dev_workspace(connection);
        // Here too each table comes before its indexes; an index placed earlier would fail on a
        // new file and be dropped until the next run. SQLite uses the LOWER(...) indexes only for
        // queries that compare the same expression, not the bare column.
        for (std::string_view sql : kFollowUpsAfterSeed) run_ignoring_failure(connection, sql);
    };
    co_await pool.with_connection(job);
    // Reached only when the job has ended without an exception; dropped follow-up failures do not
    // hold it back.
    log_event(spdlog::level::info, "SQLite primary database connected and migrated successfully.");
}

}  // namespace korvi::db
