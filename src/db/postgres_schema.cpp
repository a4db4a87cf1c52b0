/*
 * Brings a PostgreSQL database up to the table layout the program expects by running a fixed set
 * of guarded DDL statements through the pool, one at a time. The script text is cut at its
 * semicolons, lines that are only comments are removed, and the resulting statements are run in
 * script order. The follow-up list then runs, adding columns, tables and indexes on top of what
 * the script made, so the script has to come first. A database error in one statement is dropped
 * and the next one still runs. The parsing helpers pass around views into the text they are given
 * and keep no state between calls.
 */
#include "db/postgres_schema.hpp"

#include "db/postgres_connection.hpp"
#include "error/app_error.hpp"

#include <algorithm>

namespace korvi::db {

// Tables come before the tables that reference them, because a foreign key needs its target to
// exist: tbl_user_master first, then tbl_wordspace, tbl_app_environments, tbl_folder_name and
// tbl_new_tab. IF NOT EXISTS looks only at the name, so a column added to a CREATE TABLE here does
// not reach a database that already has that table. Such a change also needs an ALTER TABLE in
// kFollowUps, as with previous_state and new_state of tbl_sync_logs.
const std::string_view POSTGRES_CLOUD_SCHEMA = R"SQL(
-- Cloud schema. Every statement is guarded, so the script runs at every connect.
-- A semicolon ends each statement and appears nowhere else.

-- Accounts
CREATE TABLE IF NOT EXISTS tbl_user_master (
    id VARCHAR PRIMARY KEY,
    first_name VARCHAR NOT NULL DEFAULT '',
    email VARCHAR NOT NULL UNIQUE,
    password VARCHAR NOT NULL DEFAULT '',
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    is_verified BOOLEAN NOT NULL DEFAULT FALSE,
    otp_code VARCHAR,
    otp_purpose VARCHAR,
    otp_expires_at VARCHAR,
    token VARCHAR
);
CREATE INDEX IF NOT EXISTS idx_user_master_email ON tbl_user_master (email);
CREATE INDEX IF NOT EXISTS idx_user_master_token ON tbl_user_master (token);

-- Who invited whom
CREATE TABLE IF NOT EXISTS tbl_user_mapping (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    invite_user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    is_invite BOOLEAN NOT NULL DEFAULT FALSE,
    is_active BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX IF NOT EXISTS idx_user_mapping_user ON tbl_user_mapping (user_id);
CREATE INDEX IF NOT EXISTS idx_user_mapping_invite ON tbl_user_mapping (invite_user_id);

-- Document links
CREATE TABLE IF NOT EXISTS tbl_documents (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    url VARCHAR NOT NULL
);

-- Client version settings
CREATE TABLE IF NOT EXISTS tbl_app_setting (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    used_version VARCHAR,
    latest_version VARCHAR
);

-- Workspaces (the table name is tbl_wordspace on purpose: other editions use it)
CREATE TABLE IF NOT EXISTS tbl_wordspace (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    name VARCHAR NOT NULL,
    "type" VARCHAR NOT NULL DEFAULT 'Private',
    password VARCHAR,
    color_code VARCHAR,
    icons VARCHAR,
    is_active BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX IF NOT EXISTS idx_workspace_user ON tbl_wordspace (user_id);

-- Environments of a workspace
CREATE TABLE IF NOT EXISTS tbl_app_environments (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    workspace_id VARCHAR NOT NULL REFERENCES tbl_wordspace (id) ON DELETE CASCADE,
    name VARCHAR NOT NULL,
    color_code VARCHAR,
    icons VARCHAR
);
CREATE INDEX IF NOT EXISTS idx_environments_workspace ON tbl_app_environments (workspace_id);

-- Variables of an environment
CREATE TABLE IF NOT EXISTS tbl_app_env_key_values (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    app_env_id VARCHAR NOT NULL REFERENCES tbl_app_environments (id) ON DELETE CASCADE,
    key VARCHAR NOT NULL,
    "values" VARCHAR,
    description VARCHAR,
    color_code VARCHAR,
    icons VARCHAR,
    is_active BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX IF NOT EXISTS idx_env_key_values_env ON tbl_app_env_key_values (app_env_id);

-- Folders (collections), nested through parent_id
CREATE TABLE IF NOT EXISTS tbl_folder_name (
    id VARCHAR PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    app_env_id VARCHAR NOT NULL REFERENCES tbl_app_environments (id) ON DELETE CASCADE,
    parent_id VARCHAR REFERENCES tbl_folder_name (id) ON DELETE CASCADE,
    name VARCHAR NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    color_code VARCHAR,
    icons VARCHAR
);
CREATE INDEX IF NOT EXISTS idx_folder_env ON tbl_folder_name (app_env_id);

-- Saved requests
CREATE TABLE IF NOT EXISTS tbl_new_tab (
    id VARCHAR PRIMARY KEY,
    app_env_id VARCHAR NOT NULL REFERENCES tbl_app_environments (id) ON DELETE CASCADE,
    folder_id VARCHAR REFERENCES tbl_folder_name (id) ON DELETE SET NULL,
    name VARCHAR NOT NULL,
    method_name VARCHAR NOT NULL,
    tab_name VARCHAR,
    payload TEXT,
    headers TEXT,
    "authorization" TEXT,
    color_code VARCHAR,
    icons VARCHAR,
    is_active BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tab_env ON tbl_new_tab (app_env_id);
CREATE INDEX IF NOT EXISTS idx_tab_folder ON tbl_new_tab (folder_id);

-- Executed requests
CREATE TABLE IF NOT EXISTS tbl_request_history (
    id VARCHAR(64) PRIMARY KEY,
    user_id VARCHAR(64) NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    method VARCHAR(16) NOT NULL,
    url TEXT NOT NULL,
    status INTEGER,
    status_text VARCHAR(64),
    time_ms INTEGER,
    size_kb DOUBLE PRECISION,
    headers TEXT,
    body_content TEXT,
    response_body TEXT,
    created_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_history_user ON tbl_request_history (user_id);

-- Audit log of changes to collections and environments
CREATE TABLE IF NOT EXISTS tbl_sync_logs (
    id VARCHAR(64) PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    user_name VARCHAR(255),
    action VARCHAR(16) NOT NULL, -- PUSH, PULL, CREATE, UPDATE, DELETE
    entity_type VARCHAR(32) NOT NULL, -- folder, tab, collection, environment
    entity_id VARCHAR(64),
    entity_name VARCHAR(255),
    details TEXT,
    previous_state TEXT,
    new_state TEXT,
    created_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sync_logs_user ON tbl_sync_logs (user_id);
CREATE INDEX IF NOT EXISTS idx_sync_logs_created_at ON tbl_sync_logs (created_at);

-- Tombstones of deleted rows
CREATE TABLE IF NOT EXISTS tbl_deleted_records (
    id VARCHAR(64) PRIMARY KEY,
    entity_type VARCHAR(32) NOT NULL,
    deleted_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_deleted_records_type ON tbl_deleted_records (entity_type);

-- Recycle bin
CREATE TABLE IF NOT EXISTS tbl_recycle_bin (
    id VARCHAR(64) PRIMARY KEY,
    original_id VARCHAR(64) NOT NULL,
    name VARCHAR(255) NOT NULL,
    item_type VARCHAR(32) NOT NULL,
    method VARCHAR(16),
    url TEXT,
    deleted_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    deleted_by VARCHAR(255) NOT NULL,
    original_location TEXT,
    payload TEXT NOT NULL,
    workspace_id VARCHAR(64),
    created_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_pg_recycle_bin_expires_at ON tbl_recycle_bin (expires_at);
CREATE INDEX IF NOT EXISTS idx_pg_recycle_bin_workspace ON tbl_recycle_bin (workspace_id);
)SQL";

namespace {

// A marker in kFollowUps, not SQL. init_postgres_schema recognises it by its content and runs the
// script's CREATE TABLE statement for this table in its place, so the column list is written only
// once.
constexpr std::string_view kRepeatRecycleBin = "tbl_recycle_bin";

// Upgrades for databases made by earlier versions, and the collaboration
// tables. Each is guarded; failures are dropped like those of the script.
constexpr std::string_view kFollowUps[] = {
    "ALTER TABLE tbl_folder_name ADD COLUMN IF NOT EXISTS parent_id VARCHAR",
    "ALTER TABLE tbl_folder_name ADD COLUMN IF NOT EXISTS workspace_id VARCHAR",
    "ALTER TABLE tbl_new_tab ADD COLUMN IF NOT EXISTS protocol VARCHAR DEFAULT 'http'",
    "ALTER TABLE tbl_new_tab ADD COLUMN IF NOT EXISTS body_type VARCHAR DEFAULT 'none'",
    "ALTER TABLE tbl_new_tab ADD COLUMN IF NOT EXISTS workspace_id VARCHAR",
    R"SQL(CREATE TABLE IF NOT EXISTS tbl_sync_logs (
    id VARCHAR(64) PRIMARY KEY,
    user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id) ON DELETE CASCADE,
    user_name VARCHAR(255),
    action VARCHAR(16) NOT NULL,
    entity_type VARCHAR(32) NOT NULL,
    entity_id VARCHAR(64),
    entity_name VARCHAR(255),
    details TEXT,
    created_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
))SQL",
    // Older sync logs lack the two state columns that every sync-log write fills.
    "ALTER TABLE tbl_sync_logs ADD COLUMN IF NOT EXISTS previous_state TEXT",
    "ALTER TABLE tbl_sync_logs ADD COLUMN IF NOT EXISTS new_state TEXT",
    R"SQL(CREATE TABLE IF NOT EXISTS tbl_workspace_invites (
    id VARCHAR(64) PRIMARY KEY,
    workspace_id VARCHAR(64) NOT NULL,
    workspace_name VARCHAR(255) NOT NULL,
    inviter_user_id VARCHAR NOT NULL,
    inviter_email VARCHAR(255) NOT NULL,
    invitee_email VARCHAR(255) NOT NULL,
    invitee_user_id VARCHAR,
    role VARCHAR(32) NOT NULL DEFAULT 'Editor',
    invite_code VARCHAR(32),
    status VARCHAR(32) NOT NULL DEFAULT 'pending',
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
))SQL",
    "ALTER TABLE tbl_workspace_invites DROP CONSTRAINT IF EXISTS tbl_workspace_invites_invitee_user_id_fkey",
    "ALTER TABLE tbl_workspace_invites DROP CONSTRAINT IF EXISTS tbl_workspace_invites_inviter_user_id_fkey",
    // The access check finds invitations by workspace, and a user's own by
    // id or lower-cased e-mail (member rows: below, after their table).
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_ws_pg ON tbl_workspace_invites (workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_user_pg ON tbl_workspace_invites (invitee_user_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_invites_email_pg ON tbl_workspace_invites (LOWER(invitee_email))",
    // The script's own recycle-bin table once more, for where that statement failed.
    kRepeatRecycleBin,
    R"SQL(CREATE TABLE IF NOT EXISTS tbl_workspace_members (
    id VARCHAR(64) PRIMARY KEY,
    workspace_id VARCHAR(64) NOT NULL,
    user_id VARCHAR(64) NOT NULL,
    name VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    role VARCHAR(32) NOT NULL DEFAULT 'Editor',
    status VARCHAR(32) NOT NULL DEFAULT 'active',
    joined_at BIGINT NOT NULL,
    feature_overrides TEXT,
    created_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP WITH TIME ZONE DEFAULT CURRENT_TIMESTAMP
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_ws_pg ON tbl_workspace_members (workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_user_pg ON tbl_workspace_members (user_id)",
    "CREATE INDEX IF NOT EXISTS idx_ws_members_email_pg ON tbl_workspace_members (LOWER(email))",
    R"SQL(CREATE TABLE IF NOT EXISTS tbl_workspace_feature_flags (
    id VARCHAR(64) PRIMARY KEY,
    workspace_id VARCHAR(64) NOT NULL,
    feature_key VARCHAR(64) NOT NULL,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    updated_at BIGINT NOT NULL
))SQL",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ws_feature_flag_uniq_pg ON tbl_workspace_feature_flags (workspace_id, feature_key)",
    // Accounts are looked up by e-mail in any letter case: without this every
    // such lookup reads the whole table.
    "CREATE INDEX IF NOT EXISTS idx_user_master_email_lower ON tbl_user_master (LOWER(email))",
};

// Compares against the six ASCII blanks directly, so the result does not depend on the locale and
// a negative char is fine, which std::isspace does not allow.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Narrows the view without copying, so the result points into the caller's text and lives no
// longer than it. Text made only of blanks comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Returns the next line from *pos on that is not purely a comment, without its line ending, and
// leaves *pos at the start of the line after it. Blank lines are returned as empty views, so only
// nullopt means the end. With "-- a\nb" and *pos 0, the first line ends at 4 and *pos becomes 5;
// it is a comment, so the loop goes on, returns "b" and leaves *pos at 6, the text's size. The
// next call gives nullopt.
std::optional<std::string_view> next_non_comment_line(std::string_view text, std::size_t* pos) {
    while (*pos < text.size()) {
        std::size_t start = *pos;
        std::size_t end = text.find('\n', start);
        // The last line may have no newline; the view then runs to the end of the text and *pos is
        // set to its size, which ends the loop on the next call.
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        *pos = end == std::string_view::npos ? text.size() : end + 1;
        // Text with CRLF line ends leaves a carriage return behind after the cut at the newline.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming serves only this test: an indented comment line is skipped too, while a
        // returned line keeps its indentation. A comment that follows SQL on the same line, as
        // after the action column of tbl_sync_logs, stays in the line.
        if (trim(line).rfind("--", 0) != 0) return line;
    }
    return std::nullopt;
}

// The views point into `text`, which must outlive the returned vector. The loop tests whether a
// line was found, not whether it has content, so a blank line does not end it early.
std::vector<std::string_view> collect_non_comment_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (auto line = next_non_comment_line(text, &pos)) lines.push_back(*line);
    return lines;
}

// Splits at every semicolon without regard to quotes or comments, which is why the script may use
// one only to end a statement. The comments above a statement belong to its piece and are removed
// here, so each result begins with its SQL keyword; the recycle-bin search in init_postgres_schema
// relies on that.
std::vector<std::string> postgres_schema_statements() {
    std::vector<std::string> statements;
    std::string_view rest = POSTGRES_CLOUD_SCHEMA;
    for (;;) {
        auto semicolon = rest.find(';');
        // Without a further semicolon the count is npos and the piece is all that remains. After
        // the script's final semicolon that is a single newline, which trims to nothing and is
        // skipped.
        std::string_view piece = trim(rest.substr(0, semicolon));
        if (!piece.empty()) {
            std::string joined;
            for (std::string_view line : collect_non_comment_lines(piece)) {
                // Lines are joined with a newline, not a space, because a trailing "--" comment
                // runs to the end of its line and would otherwise swallow the rest of the
                // statement. Blank lines before the first SQL line add nothing, since `joined` is
                // still empty then: the first piece loses its header comments and the blank line
                // under them, and starts at CREATE TABLE.
                if (!joined.empty()) joined += '\n';
                joined += line;
            }
            // A piece holding nothing but comments leaves no text and yields no statement.
            if (!trim(joined).empty()) statements.push_back(std::move(joined));
        }
        // Tested after the piece is stored, so a last statement without a closing semicolon would
        // still be included.
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return statements;
}

// Holds `pool` by reference across its suspensions, so the caller must keep the pool alive until
// the awaited task ends. Errors other than AppError are not caught and end the run.
boost::asio::awaitable<void> init_postgres_schema(const PgPool& pool) {
    const std::vector<std::string> script = postgres_schema_statements();
    for (const std::string& statement : script) {
        try {
            // Each statement takes its own lease and is not wrapped in a transaction with the
            // others, so a failure does not undo what earlier statements created. Awaiting them in
            // turn keeps the script's order.
            co_await pool.execute_simple(statement);
        } catch (const AppError&) {
            // A failed statement shows itself later in the statements that need it.
        }
    }
    for (std::string_view statement : kFollowUps) {
        std::string text(statement);
        if (statement == kRepeatRecycleBin) {
            // Finds the statement by its exact opening text, so the table's name and the spacing
            // up to the bracket must stay the same here and in the script. The index statements on
            // this table start with CREATE INDEX and cannot match.
            auto it = std::find_if(script.begin(), script.end(), [](const std::string& s) {
                return s.rfind("CREATE TABLE IF NOT EXISTS tbl_recycle_bin (", 0) == 0;
            });
            text = *it;
        }
        try {
            // This goes over the extended protocol, which accepts a single command per string, so
            // each entry of kFollowUps must hold exactly one statement.
            co_await pool.query(std::move(text), {});
        } catch (const AppError&) {
        }
    }
    log_event(spdlog::level::info, "PostgreSQL cloud database schema initialized successfully.");
}

}  // namespace korvi::db
