// Every row type read from real tables of both engines, through the Store, and
// written back as JSON: the same row gives the same reply on either engine.

#include "db/row_reader_sources.hpp"
#include "db/sqlite_test_util.hpp"
#include "db/store.hpp"
#include "json/writer.hpp"
#include "models/rows/app_setting_row.hpp"
#include "models/rows/document_row.hpp"
#include "models/rows/env_key_value_row.hpp"
#include "models/rows/environment_row.hpp"
#include "models/rows/feature_flag_row.hpp"
#include "models/rows/folder_row.hpp"
#include "models/rows/history_row.hpp"
#include "models/rows/sync_log_row.hpp"
#include "models/rows/tab_row.hpp"
#include "models/rows/tab_with_folder_row.hpp"
#include "models/rows/user_mapping_detail_row.hpp"
#include "models/rows/user_mapping_row.hpp"
#include "models/rows/user_row.hpp"
#include "models/rows/workspace_invite_row.hpp"
#include "models/rows/workspace_member_row.hpp"
#include "models/rows/workspace_row.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvi::models;
using korvi::AppError;
using korvi::db::PgPool;
using korvi::db::SqlitePool;
using korvi::db::Statement;
using korvi::db::Store;
using korvi::db::testing::open_primary_with_schema;
using korvi::db::testing::run_async;
using boost::asio::awaitable;

namespace {

// The rows of every table, with the flags in each engine's form: {TRUE} and
// {FALSE}; {TRUE_AS_2} is a true flag that SQLite stores as 2.
constexpr std::string_view kFixture = R"SQL(
INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token) VALUES
  ('u1', 'Ann', 'ann@x.test', '$h$', {TRUE}, {FALSE}, '123456', 'login', '2026-01-02 03:04:05', 'tok1'),
  ('u2', 'Bo', 'bo@x.test', '', {TRUE_AS_2}, {TRUE}, NULL, NULL, NULL, NULL);
INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) VALUES ('m1', 'u1', 'u2', {TRUE}, {FALSE});
INSERT INTO tbl_wordspace (id, user_id, name, "type", password, color_code, icons, is_active) VALUES
  ('w1', 'u1', 'Team', 'Private', '$wh$', '#123', NULL, {TRUE_AS_2});
INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) VALUES ('e1', 'u1', 'w1', 'Dev', NULL, 'env.svg');
INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key, "values", description, color_code, icons, is_active) VALUES
  ('k1', 'u1', 'e1', 'HOST', 'api.test', 'main "host"', NULL, NULL, {TRUE});
INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, created_at, color_code, icons, workspace_id) VALUES
  ('f1', 'u1', 'e1', NULL, 'APIs', '2026-01-02 03:04:05', '#fff', NULL, 'w1'),
  ('f2', 'u1', 'e1', 'f1', 'Users', '2026-01-02 03:04:06', NULL, NULL, NULL);
INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "authorization", color_code, icons, protocol, body_type, is_active, created_at, workspace_id) VALUES
  ('t1', 'e1', 'f2', 'Get user', 'GET', NULL, NULL, '{"a":"b"}', NULL, NULL, NULL, 'http', 'none', {TRUE}, '2026-01-02 03:04:07', 'w1'),
  ('t2', 'e1', NULL, 'Ping', 'POST', 'ping', '{}', NULL, 'Bearer x', NULL, NULL, NULL, NULL, {FALSE}, '2026-01-02 03:04:08', NULL);
INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) VALUES
  ('i1', 'w1', 'Team', 'u1', 'ann@x.test', 'new@x.test', NULL, 'Editor', NULL, 'pending', 1700000000, 1700000600);
INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at, feature_overrides) VALUES
  ('mb1', 'w1', 'u2', 'Bo', 'bo@x.test', 'Admin', 'active', 1700000000123, NULL);
INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) VALUES
  ('ff1', 'w1', 'beta', 1, 1700000000123), ('ff2', 'w1', 'dark', 0, 1700000000124);
INSERT INTO tbl_app_setting (id, user_id, used_version, latest_version) VALUES ('s1', 'u1', NULL, '2.0.1');
INSERT INTO tbl_documents (id, user_id, url) VALUES ('d1', 'u1', 'https://docs.test/a');
INSERT INTO tbl_request_history (id, user_id, method, url, status, status_text, time_ms, size_kb, headers, body_content, response_body, created_at) VALUES
  ('h1', 'u1', 'GET', 'https://api.test/a', -1, 'OK', 1234, 3, '{"k":"v"}', NULL, 'body', '2026-01-02 03:04:09{UTC}');
)SQL";

// A folder whose time does not parse: SQLite's datetime() gives NULL, read as empty text.
constexpr std::string_view kSqliteOddFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, name, created_at) VALUES ('f9', 'u1', 'e1', 'Odd', 'not a date')";

// Gives the fixture in the form of one engine by replacing the placeholders in a copy. They carry
// their closing brace, so {TRUE} does not match inside {TRUE_AS_2} and the order of the four calls
// does not matter. For SQLite the folder f9 is added at the end; Postgres would refuse its time,
// as that column is a timestamp there.
std::string fixture_for(bool postgres) {
    std::string sql(kFixture);
    auto replace = [&sql](std::string_view token, std::string_view value) {
        // The search resumes after the text just put in, so inserted text is not scanned again.
        // With an empty value, as for {UTC} in SQLite, it resumes at the same place, where the
        // token is already gone.
        for (auto at = sql.find(token); at != std::string::npos; at = sql.find(token, at + value.size())) {
            sql.replace(at, token.size(), value);
        }
    };
    // SQLite keeps flags as integers, and the 2 checks that a value other than 1 also reads as
    // true. A Postgres boolean has no such second form.
    replace("{TRUE_AS_2}", postgres ? "TRUE" : "2");
    replace("{TRUE}", postgres ? "TRUE" : "1");
    replace("{FALSE}", postgres ? "FALSE" : "0");
    // In Postgres the history time gets an explicit offset, so the instant does not depend on the
    // time zone of the session. The query for HistoryRow then turns it back into UTC text without
    // an offset.
    replace("{UTC}", postgres ? "+00" : "");
    return postgres ? sql : sql + std::string(kSqliteOddFolder) + ";";
}

// Runs the statement without parameters and writes the rows as one JSON array. Only the row type
// varies, so the instances share one signature and fit as plain function pointers in the tables
// below. The store is held by reference across the await and must outlive the returned task.
template <class Row>
awaitable<std::string> read_json(const Store& store, Statement statement) {
    co_return korvi::json::to_string(co_await store.fetch_all<Row>(statement, {}));
}

// One statement that must succeed, with the exact JSON expected for its rows on both engines.
struct Case {
    // Used only in failure messages. The type really read is set by the function in read, so the
    // two have to be kept in step.
    const char* row_type;
    awaitable<std::string> (*read)(const Store&, Statement);
    // The Postgres text comes first and the SQLite text second; swapping them would send the
    // ::text casts to SQLite.
    Statement statement;
    // Borrowed text: a literal or a static string that stays alive after cases() returns.
    const char* json;
};

// The time is cast to text because the readers refuse a raw timestamp, as one of the refusals
// below shows. authorization is a reserved word in Postgres and needs its quotes. The list stops
// before workspace_id so that both tab queries can extend it in their own way.
const std::string kTabColumnsPg =
    R"(t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t."authorization",)"
    " t.color_code, t.icons, t.protocol, t.body_type, t.is_active, t.created_at::text AS created_at";
// datetime() takes the place of the cast and gives the same form as Postgres does for whole
// seconds, such as 2026-01-02 03:04:07.
const std::string kTabColumnsSqlite =
    R"(t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t."authorization",)"
    " t.color_code, t.icons, t.protocol, t.body_type, t.is_active, datetime(t.created_at) AS created_at";
// The sort puts t1 before t2, the order of the expected arrays; without it an engine may return
// the rows in another order. The string is built at start-up from the one above, so it must stay
// below it.
const std::string kTabsPg = "SELECT " + kTabColumnsPg + ", t.workspace_id FROM tbl_new_tab t ORDER BY t.id";
const std::string kTabsSqlite = "SELECT " + kTabColumnsSqlite + ", t.workspace_id FROM tbl_new_tab t ORDER BY t.id";
// The left join keeps t2, which has no folder; an inner join would lose it. workspace_id is taken
// from the tab and not from the folder: t1 has w1 while its folder f2 has none.
const std::string kFolderJoin =
    ", f.name AS folder_name, f.color_code AS folder_color, f.icons AS folder_icons, f.parent_id AS parent_id,"
    " t.workspace_id FROM tbl_new_tab t LEFT JOIN tbl_folder_name f ON t.folder_id = f.id ORDER BY t.id";
const std::string kTabsWithFolderPg = "SELECT " + kTabColumnsPg + kFolderJoin;
const std::string kTabsWithFolderSqlite = "SELECT " + kTabColumnsSqlite + kFolderJoin;

// Left open, without the closing brace, so that the plain and the joined expectation can add their
// own last keys.
const char* const kTab1 =
    R"({"id":"t1","app_env_id":"e1","folder_id":"f2","name":"Get user","method_name":"GET","tab_name":null,)"
    R"("payload":null,"headers":"{\"a\":\"b\"}","authorization":null,"color_code":null,"icons":null,)"
    R"("protocol":"http","body_type":"none","is_active":true,"created_at":"2026-01-02 03:04:07")";
const char* const kTab2 =
    R"({"id":"t2","app_env_id":"e1","folder_id":null,"name":"Ping","method_name":"POST","tab_name":"ping",)"
    R"("payload":"{}","headers":null,"authorization":"Bearer x","color_code":null,"icons":null,)"
    R"("protocol":null,"body_type":null,"is_active":false,"created_at":"2026-01-02 03:04:08")";

// Lists the reads that must succeed on both engines. The two statements of a case share one
// expected text, and that is what ties the engines together. FolderRow appears twice, with and
// without its optional columns.
std::vector<Case> cases() {
    // Static, since the cases keep only a const char* into these strings; as ordinary locals they
    // would be gone before check_engine compares.
    static const std::string tabs_json =
        std::string("[") + kTab1 + R"(,"workspace_id":"w1"},)" + kTab2 + R"(,"workspace_id":null}])";
    // t1 lies in f2, so it shows the name Users and the parent f1. t2 has no folder and gets null
    // in the four folder columns.
    static const std::string tabs_with_folder_json =
        std::string("[") + kTab1 +
        R"(,"folder_name":"Users","folder_color":null,"folder_icons":null,"parent_id":"f1","workspace_id":"w1"},)" + kTab2 +
        R"(,"folder_name":null,"folder_color":null,"folder_icons":null,"parent_id":null,"workspace_id":null}])";
    // The password, otp_code and token of u1 are selected and stored, yet their keys are expected
    // as null. The FolderRow statements filter by id, which keeps the odd folder f9 out of the
    // SQLite result. On Postgres the feature flag is an integer column, so (is_enabled = 1) makes
    // a boolean of it, while SQLite hands over the integer itself. The cast of time_ms to bigint
    // is needed on Postgres because the reader refuses the column's own type.
    return {
        {"UserRow", &read_json<UserRow>,
         {"SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token"
          " FROM tbl_user_master WHERE id IN ('u1', 'u2') ORDER BY id",
          "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token"
          " FROM tbl_user_master WHERE id IN ('u1', 'u2') ORDER BY id"},
         R"([{"id":"u1","first_name":"Ann","email":"ann@x.test","password":null,"is_active":true,"is_verified":false,)"
         R"("otp_code":null,"otp_purpose":"login","otp_expires_at":"2026-01-02 03:04:05","token":null},)"
         R"({"id":"u2","first_name":"Bo","email":"bo@x.test","password":null,"is_active":true,"is_verified":true,)"
         R"("otp_code":null,"otp_purpose":null,"otp_expires_at":null,"token":null}])"},
        {"UserMappingRow", &read_json<UserMappingRow>,
         {"SELECT id, user_id, invite_user_id, is_invite, is_active FROM tbl_user_mapping",
          "SELECT id, user_id, invite_user_id, is_invite, is_active FROM tbl_user_mapping"},
         R"([{"id":"m1","user_id":"u1","invite_user_id":"u2","is_invite":true,"is_active":false}])"},
        {"UserMappingDetailRow", &read_json<UserMappingDetailRow>,
         {"SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active"
          " FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id",
          "SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active"
          " FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id"},
         R"([{"id":"m1","user_id":"u1","invite_user_id":"u2","first_name":"Bo","email":"bo@x.test",)"
         R"("is_invite":true,"is_active":false}])"},
        {"EnvironmentRow", &read_json<EnvironmentRow>,
         {"SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments WHERE id = 'e1'",
          "SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments WHERE id = 'e1'"},
         R"([{"id":"e1","user_id":"u1","workspace_id":"w1","name":"Dev","color_code":null,"icons":"env.svg"}])"},
        {"EnvKeyValueRow", &read_json<EnvKeyValueRow>,
         {R"(SELECT id, user_id, app_env_id, key, "values", description, color_code, icons, is_active FROM tbl_app_env_key_values)",
          R"(SELECT id, user_id, app_env_id, key, "values", description, color_code, icons, is_active FROM tbl_app_env_key_values)"},
         R"([{"id":"k1","user_id":"u1","app_env_id":"e1","key":"HOST","values":"api.test",)"
         R"("description":"main \"host\"","color_code":null,"icons":null,"is_active":true}])"},
        {"FolderRow", &read_json<FolderRow>,
         {"SELECT f.id, f.user_id, f.app_env_id, f.parent_id, f.name, f.created_at::text AS created_at, f.color_code,"
          " f.icons, p.name AS parent_name, f.workspace_id FROM tbl_folder_name f"
          " LEFT JOIN tbl_folder_name p ON f.parent_id = p.id WHERE f.id IN ('f1', 'f2') ORDER BY f.id",
          "SELECT f.id, f.user_id, f.app_env_id, f.parent_id, f.name, datetime(f.created_at) AS created_at, f.color_code,"
          " f.icons, p.name AS parent_name, f.workspace_id FROM tbl_folder_name f"
          " LEFT JOIN tbl_folder_name p ON f.parent_id = p.id WHERE f.id IN ('f1', 'f2') ORDER BY f.id"},
         R"([{"id":"f1","user_id":"u1","app_env_id":"e1","parent_id":null,"name":"APIs","created_at":"2026-01-02 03:04:05",)"
         R"("color_code":"#fff","icons":null,"parent_name":null,"workspace_id":"w1"},)"
         R"({"id":"f2","user_id":"u1","app_env_id":"e1","parent_id":"f1","name":"Users","created_at":"2026-01-02 03:04:06",)"
         R"("color_code":null,"icons":null,"parent_name":"APIs","workspace_id":null}])"},
        // Neither parent_name nor workspace_id selected: both absent.
        {"FolderRow", &read_json<FolderRow>,
         {"SELECT id, user_id, app_env_id, parent_id, name, created_at::text AS created_at, color_code, icons"
          " FROM tbl_folder_name WHERE id = 'f1'",
          "SELECT id, user_id, app_env_id, parent_id, name, datetime(created_at) AS created_at, color_code, icons"
          " FROM tbl_folder_name WHERE id = 'f1'"},
         R"([{"id":"f1","user_id":"u1","app_env_id":"e1","parent_id":null,"name":"APIs","created_at":"2026-01-02 03:04:05",)"
         R"("color_code":"#fff","icons":null,"parent_name":null,"workspace_id":null}])"},
        {"TabRow", &read_json<TabRow>, {kTabsPg, kTabsSqlite}, tabs_json.c_str()},
        {"TabWithFolderRow", &read_json<TabWithFolderRow>, {kTabsWithFolderPg, kTabsWithFolderSqlite},
         tabs_with_folder_json.c_str()},
        {"WorkspaceRow", &read_json<WorkspaceRow>,
         {R"(SELECT id, user_id, name, "type", password, color_code, icons, is_active FROM tbl_wordspace WHERE id = 'w1')",
          R"(SELECT id, user_id, name, "type", password, color_code, icons, is_active FROM tbl_wordspace WHERE id = 'w1')"},
         R"([{"id":"w1","user_id":"u1","name":"Team","workspace_type":"Private","password":null,"color_code":"#123",)"
         R"("icons":null,"is_active":true}])"},
        {"WorkspaceInviteRow", &read_json<WorkspaceInviteRow>,
         {"SELECT * FROM tbl_workspace_invites", "SELECT * FROM tbl_workspace_invites"},
         R"([{"id":"i1","workspace_id":"w1","workspace_name":"Team","inviter_user_id":"u1","inviter_email":"ann@x.test",)"
         R"("invitee_email":"new@x.test","invitee_user_id":null,"role":"Editor","invite_code":null,"status":"pending",)"
         R"("created_at":1700000000,"expires_at":1700000600}])"},
        {"WorkspaceMemberRow", &read_json<WorkspaceMemberRow>,
         {"SELECT id, workspace_id, user_id, name, email, role, status, joined_at, feature_overrides FROM tbl_workspace_members",
          "SELECT id, workspace_id, user_id, name, email, role, status, joined_at, feature_overrides FROM tbl_workspace_members"},
         R"([{"id":"mb1","workspace_id":"w1","user_id":"u2","name":"Bo","email":"bo@x.test","role":"Admin",)"
         R"("status":"active","joined_at":1700000000123,"feature_overrides":null}])"},
        {"FeatureFlagRow", &read_json<FeatureFlagRow>,
         {"SELECT id, workspace_id, feature_key, (is_enabled = 1) AS is_enabled, updated_at"
          " FROM tbl_workspace_feature_flags ORDER BY id",
          "SELECT id, workspace_id, feature_key, is_enabled, updated_at FROM tbl_workspace_feature_flags ORDER BY id"},
         R"([{"id":"ff1","workspace_id":"w1","feature_key":"beta","is_enabled":true,"updated_at":1700000000123},)"
         R"({"id":"ff2","workspace_id":"w1","feature_key":"dark","is_enabled":false,"updated_at":1700000000124}])"},
        {"AppSettingRow", &read_json<AppSettingRow>,
         {"SELECT id, user_id, used_version, latest_version FROM tbl_app_setting",
          "SELECT id, user_id, used_version, latest_version FROM tbl_app_setting"},
         R"([{"id":"s1","user_id":"u1","used_version":null,"latest_version":"2.0.1"}])"},
        {"HistoryRow", &read_json<HistoryRow>,
         {"SELECT id, user_id, method, url, status, status_text, time_ms::bigint AS time_ms, size_kb, headers,"
          " body_content, response_body, (created_at AT TIME ZONE 'UTC')::text AS created_at FROM tbl_request_history",
          "SELECT id, user_id, method, url, status, status_text, time_ms, size_kb, headers,"
          " body_content, response_body, datetime(created_at) AS created_at FROM tbl_request_history"},
         R"([{"id":"h1","user_id":"u1","method":"GET","url":"https://api.test/a","status":-1,"status_text":"OK",)"
         R"("time_ms":1234,"size_kb":3.0,"headers":"{\"k\":\"v\"}","body_content":null,"response_body":"body",)"
         R"("created_at":"2026-01-02 03:04:09"}])"},
        // Columns in another order read the same row.
        {"DocumentRow", &read_json<DocumentRow>,
         {"SELECT url, id, user_id FROM tbl_documents", "SELECT url, id, user_id FROM tbl_documents"},
         R"([{"id":"d1","user_id":"u1","url":"https://docs.test/a"}])"},
    };
}

// Statements whose rows a reader must refuse, with the failure text.
struct Refusal {
    const char* row_type;
    awaitable<std::string> (*read)(const Store&, Statement);
    // An empty text means that the refusal does not apply to that engine, and check_engine passes
    // over it.
    Statement statement;
    // Only the beginning of the message is compared, so what follows it is left open. A null
    // pointer would leave just the error kind to check.
    const char* failure_prefix;
};

// The refusals fall into three groups: a needed column is not in the result, a required column is
// null, or a value has a type or size the field cannot take.
std::vector<Refusal> refusals() {
    // A missing created_at is an error, although a missing parent_name or workspace_id of the same
    // row is not. A workspace is read from the column type, whatever its JSON key, so the alias
    // workspace_type hides it. 5000000000 is above 2147483647, the largest 32-bit integer, and is
    // tried on SQLite, which stores integers of up to 64 bits. The entries with an empty SQLite
    // text show why the Postgres statements in cases() carry their casts and the comparison with
    // 1.
    return {
        {"FolderRow", &read_json<FolderRow>,
         {"SELECT id, user_id, app_env_id, parent_id, name, color_code, icons FROM tbl_folder_name",
          "SELECT id, user_id, app_env_id, parent_id, name, color_code, icons FROM tbl_folder_name"},
         "no column found for name: created_at"},
        {"WorkspaceRow", &read_json<WorkspaceRow>,
         {R"(SELECT id, user_id, name, "type" AS workspace_type, password, color_code, icons, is_active FROM tbl_wordspace)",
          R"(SELECT id, user_id, name, "type" AS workspace_type, password, color_code, icons, is_active FROM tbl_wordspace)"},
         "no column found for name: type"},
        {"WorkspaceInviteRow", &read_json<WorkspaceInviteRow>,
         {"SELECT id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id,"
          " role, invite_code, NULL::varchar AS status, created_at, expires_at FROM tbl_workspace_invites",
          "SELECT id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id,"
          " role, invite_code, NULL AS status, created_at, expires_at FROM tbl_workspace_invites"},
         "error occurred while decoding column \"status\": unexpected null"},
        {"DocumentRow", &read_json<DocumentRow>,
         {"SELECT id, user_id FROM tbl_documents", "SELECT id, user_id FROM tbl_documents"},
         "no column found for name: url"},
        {"DocumentRow", &read_json<DocumentRow>,
         {"SELECT id, user_id, NULL::varchar AS url FROM tbl_documents",
          "SELECT id, user_id, NULL AS url FROM tbl_documents"},
         "error occurred while decoding column \"url\": unexpected null"},
        {"DocumentRow", &read_json<DocumentRow>,
         {"SELECT 1 AS id, user_id, url FROM tbl_documents", "SELECT 1 AS id, user_id, url FROM tbl_documents"},
         "error occurred while decoding column \"id\": mismatched types"},
        {"HistoryRow", &read_json<HistoryRow>,
         {"",
          "SELECT id, user_id, method, url, 5000000000 AS status, status_text, time_ms, size_kb,"
          " headers, body_content, response_body, datetime(created_at) AS created_at FROM tbl_request_history"},
         "error occurred while decoding column \"status\": "},
        {"HistoryRow", &read_json<HistoryRow>,
         {"SELECT id, user_id, method, url, status, status_text, time_ms, size_kb,"
          " headers, body_content, response_body, created_at::text AS created_at FROM tbl_request_history",
          ""},
         "error occurred while decoding column \"time_ms\": mismatched types"},
        {"FolderRow", &read_json<FolderRow>,
         {"SELECT id, user_id, app_env_id, parent_id, name, created_at, color_code, icons FROM tbl_folder_name", ""},
         "error occurred while decoding column \"created_at\": mismatched types"},
        {"FeatureFlagRow", &read_json<FeatureFlagRow>,
         {"SELECT id, workspace_id, feature_key, is_enabled, updated_at FROM tbl_workspace_feature_flags", ""},
         "error occurred while decoding column \"is_enabled\": mismatched types"},
    };
}

// Runs both tables against one store and carries on after a mismatch, so one run can report
// several broken rows. The checks are EXPECT ones because the ASSERT macros expand to a plain
// return, which a coroutine may not contain. An exception that is not an AppError is not caught
// here and stops the remaining cases.
awaitable<void> check_engine(const Store& store, const char* engine) {
    for (const auto& c : cases()) {
        std::string json;
        try {
            json = co_await c.read(store, c.statement);
        } catch (const AppError& e) {
            // The failure becomes the compared text, so the mismatch prints the message next to
            // the expected JSON. The expected texts begin with a bracket, so this one cannot match
            // by chance.
            json = "failure: " + e.message();
        }
        EXPECT_EQ(json, c.json) << engine << " " << c.row_type;
    }
    for (const auto& r : refusals()) {
        // Must pick the same text that the store will run: the Postgres one for a cloud store, the
        // SQLite one otherwise.
        if ((store.is_cloud() ? r.statement.postgres : r.statement.sqlite).empty()) continue;
        try {
            auto json = co_await r.read(store, r.statement);
            // Reached only when the read gave rows instead of throwing. The rows are printed to
            // show what was accepted, and the loop goes on.
            ADD_FAILURE() << engine << " " << r.row_type << " read " << json;
        } catch (const AppError& e) {
            // Missing columns, nulls and wrong types share one error kind, so only the message
            // tells them apart.
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
            if (r.failure_prefix) {
                EXPECT_TRUE(e.message().starts_with(r.failure_prefix)) << engine << " " << r.row_type << ": " << e.message();
            }
        }
    }
}

// Kept out of cases() because it has no Postgres side: the folder f9 is inserted for SQLite alone.
const Statement kOddFolder{
    "", "SELECT id, user_id, app_env_id, parent_id, name, datetime(created_at) AS created_at, color_code, icons"
        " FROM tbl_folder_name WHERE id = 'f9'"};
// The single placeholder takes new_state. That text holds quotes and line breaks, so it is bound
// and not pasted into the SQL. Columns not named here, such as user_name, come back as null, as
// the expected head shows.
constexpr std::string_view kInsertLog =
    "INSERT INTO tbl_sync_logs (id, user_id, action, entity_type, entity_id, new_state, created_at)"
    " VALUES ('l1', 'u1', 'UPDATE', 'folder', 'f9', ?, '2026-01-02 03:04:10')";
constexpr std::string_view kSelectLogs =
    "SELECT id, user_id, user_name, action, entity_type, entity_id, entity_name, details, previous_state,"
    " new_state, datetime(created_at) AS created_at FROM tbl_sync_logs";
// The expected row is kept in two halves around the value of new_state, which is known only at run
// time. This half ends after the colon, and the tail begins with the comma.
constexpr const char* kLogJsonHead =
    R"({"id":"l1","user_id":"u1","user_name":null,"action":"UPDATE","entity_type":"folder",)"
    R"("entity_id":"f9","entity_name":null,"details":null,"previous_state":null,"new_state":)";
constexpr const char* kLogJsonTail = R"(,"created_at":"2026-01-02 03:04:10"})";

const char* const kSqliteName = "sqlite";
const char* const kPostgresName = "postgres";

}  // namespace

// Besides the shared tables this covers what they leave out: a folder whose time is NULL, and the
// sync log row.
TEST(RowReaders, EveryRowTypeReadsFromSqliteTables) {
    run_async([]() -> awaitable<void> {
        SqlitePool pool = co_await open_primary_with_schema();
        // The fixture only inserts, so the tables must come from the step before, and the rows
        // must be in place before the first read.
        co_await pool.execute_batch(fixture_for(false));
        // The temporary Store lives until the end of the full expression and thus through the
        // whole await, which the reference parameter of check_engine needs.
        co_await check_engine(Store(pool), kSqliteName);
        auto odd = co_await Store(pool).fetch_one<FolderRow>(kOddFolder, {});
        EXPECT_TRUE(odd.created_at.empty());

        // The sync log keeps the pretty text of a row and reads it back as it was.
        std::string state = odd.serialize_pretty();
        co_await pool.query(std::string(kInsertLog), korvi::db::params(state));
        // Goes through the pool and read_rows directly, so no Store and no pair of statements is
        // needed.
        auto logs = korvi::db::read_rows<SyncLogRow>(co_await pool.query(std::string(kSelectLogs), {}));
        EXPECT_EQ(logs.size(), 1u);
        // The size check above does not stop the test. With no rows at(0) throws, where plain
        // indexing would be undefined behaviour.
        EXPECT_EQ(logs.at(0).new_state, state);
        // to_string(state) quotes and escapes the text, so new_state is expected as one JSON
        // string and not as a nested object.
        std::string expected = std::string(kLogJsonHead) + korvi::json::to_string(state) + kLogJsonTail;
        EXPECT_EQ(korvi::json::to_string(logs.at(0)), expected);
    });
}

TEST(RowReaders, EveryRowTypeReadsFromPostgresTables) {
    KORVI_REQUIRE_POSTGRES(pg);
    // A database of its own keeps other rows out: several cases select a whole table without a
    // filter and would list anything extra.
    std::string url = pg.create_database();
    // Captures pg and url by reference, so the coroutine has to finish before this function
    // returns.
    run_async([&]() -> awaitable<void> {
        PgPool pool = co_await korvi::db::connect_postgres(url);
        // Stays between connecting and reading: the fixture creates no tables itself, and the
        // cases expect its rows.
        pg.execute(url, fixture_for(true));
        co_await check_engine(Store(pool), kPostgresName);
    });
}
