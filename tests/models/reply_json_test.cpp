/*
 * Builds reply and row records by hand and compares their JSON text with exact literals, so a
 * change in key names, key order, null handling or number form shows up as a failure. Small
 * builders supply a user, a tab and a folder; nested records are checked by pasting the expected
 * text of the inner record into that of the outer one. No database is involved. The checks go
 * through to_string, except for the pretty form, which comes from serialize_pretty of the row
 * itself.
 */
#include "json/writer.hpp"
#include "models/replies/auth_response.hpp"
#include "models/replies/authenticated_user.hpp"
#include "models/replies/benchmark_result_payload.hpp"
#include "models/replies/code_snippets_payload.hpp"
#include "models/replies/collection_tree.hpp"
#include "models/replies/diff_result_payload.hpp"
#include "models/replies/environment_detail.hpp"
#include "models/replies/http_response_payload.hpp"
#include "models/replies/invite_result.hpp"
#include "models/replies/otp_send_response.hpp"
#include "models/replies/send_email_result.hpp"
#include "models/replies/workspace_detail.hpp"
#include "models/rows/app_setting_row.hpp"
#include "models/rows/document_row.hpp"
#include "models/rows/feature_flag_row.hpp"
#include "models/rows/history_row.hpp"
#include "models/rows/sync_log_row.hpp"
#include "models/rows/tab_with_folder_row.hpp"
#include "models/rows/user_mapping_detail_row.hpp"
#include "models/rows/user_mapping_row.hpp"
#include "models/rows/workspace_invite_row.hpp"
#include "models/rows/workspace_member_row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace korvi::models;
using korvi::json::to_string;

namespace {

// Fills password, otp_code and token, so that a null in the JSON shows masking and not a field
// left empty.
UserRow full_user() {
    return UserRow{.id = "u1",
                   .first_name = "Ann",
                   .email = "ann@example.com",
                   .password = "$hash$secret",
                   .is_active = true,
                   .is_verified = false,
                   .otp_code = "123456",
                   .otp_purpose = "login",
                   .otp_expires_at = "2026-01-01 10:00:00",
                   .token = "wcbph_ije_secret"};
}

// Leaves the optional columns unset except headers, so the expected text shows which keys are
// written as null. The value of headers is itself JSON text with quotes, which makes escaping
// visible.
TabRow bare_tab() {
    TabRow tab;
    tab.id = "t1";
    tab.app_env_id = "e1";
    tab.name = "Get";
    tab.method_name = "GET";
    tab.headers = R"({"a":"b"})";
    tab.is_active = true;
    tab.created_at = "2026-01-01 10:00:00";
    return tab;
}

FolderRow folder() {
    return FolderRow{.id = "f1",
                     .user_id = "u1",
                     .app_env_id = "e1",
                     .parent_id = std::nullopt,
                     .name = "APIs",
                     .created_at = "2026-01-01 10:00:00",
                     .color_code = "#fff",
                     .icons = std::nullopt,
                     .parent_name = std::nullopt,
                     .workspace_id = "w1"};
}

}  // namespace

TEST(ReplyJson, SecretsOfAccountsNeverReachAReply) {
    // Three keys are null although the record holds values for them, while otp_purpose and
    // otp_expires_at pass through. The masked keys keep their place, so the shape of the record
    // does not change.
    const char* user_json =
        R"({"id":"u1","first_name":"Ann","email":"ann@example.com","password":null,"is_active":true,)"
        R"("is_verified":false,"otp_code":null,"otp_purpose":"login","otp_expires_at":"2026-01-01 10:00:00",)"
        R"("token":null})";
    EXPECT_EQ(to_string(full_user()), user_json);
    // The new token is written at the outer level while the one inside user stays null. Masking
    // belongs to the row, so a reply that must hand out a token carries it in a field of its own.
    EXPECT_EQ(to_string(AuthResponse{full_user(), "wcbph_ije_new", "Login successful"}),
              std::string(R"({"user":)") + user_json + R"(,"token":"wcbph_ije_new","message":"Login successful"})");
    EXPECT_EQ(to_string(OtpSendResponse{true, "Code sent.", std::nullopt}),
              R"({"success":true,"message":"Code sent.","demo_otp":null})");
    // demo_otp is not masked: whatever is put there goes out in clear, so the code that fills the
    // reply decides whether it is shown.
    EXPECT_EQ(to_string(OtpSendResponse{true, "Code sent.", "123456"}),
              R"({"success":true,"message":"Code sent.","demo_otp":"123456"})");
    EXPECT_EQ(to_string(AuthenticatedUser{"u1", "ann@example.com", "Ann", "tok"}),
              R"({"id":"u1","email":"ann@example.com","first_name":"Ann","token":"tok"})");

    WorkspaceRow ws{.id = "w1", .user_id = "u1", .name = "Team", .workspace_type = "Private",
                    .password = "$hash$", .color_code = std::nullopt, .icons = "i", .is_active = true};
    // Kept without braces because WorkspaceDetail writes the workspace's own keys at its top level
    // and adds environments after them, not under a nested key. The stored hash is masked in both
    // forms.
    const char* ws_members =
        R"("id":"w1","user_id":"u1","name":"Team","workspace_type":"Private","password":null,)"
        R"("color_code":null,"icons":"i","is_active":true)";
    EXPECT_EQ(to_string(ws), std::string("{") + ws_members + "}");
    EXPECT_EQ(to_string(WorkspaceDetail{ws, {}}), std::string("{") + ws_members + R"(,"environments":[]})");
}

TEST(ReplyJson, CollectionRecordsKeepEveryKeyInOrder) {
    // headers goes out as a string with escaped quotes, not as a nested object, so a reader of the
    // reply has to parse it a second time.
    EXPECT_EQ(to_string(bare_tab()),
              R"({"id":"t1","app_env_id":"e1","folder_id":null,"name":"Get","method_name":"GET",)"
              R"("tab_name":null,"payload":null,"headers":"{\"a\":\"b\"}","authorization":null,)"
              R"("color_code":null,"icons":null,"protocol":null,"body_type":null,"is_active":true,)"
              R"("created_at":"2026-01-01 10:00:00","workspace_id":null})");

    // The tab inside has no workspace_id, the joined record has w1. The key must appear once,
    // after the folder columns and with the outer value; writing the tab's own members unchanged
    // would give it twice.
    TabWithFolderRow joined{bare_tab(), "APIs", std::nullopt, std::nullopt, "p1", "w1"};
    EXPECT_EQ(to_string(joined),
              R"({"id":"t1","app_env_id":"e1","folder_id":null,"name":"Get","method_name":"GET",)"
              R"("tab_name":null,"payload":null,"headers":"{\"a\":\"b\"}","authorization":null,)"
              R"("color_code":null,"icons":null,"protocol":null,"body_type":null,"is_active":true,)"
              R"("created_at":"2026-01-01 10:00:00","folder_name":"APIs","folder_color":null,)"
              R"("folder_icons":null,"parent_id":"p1","workspace_id":"w1"})");

    const char* folder_members =
        R"("id":"f1","user_id":"u1","app_env_id":"e1","parent_id":null,"name":"APIs",)"
        R"("created_at":"2026-01-01 10:00:00","color_code":"#fff","icons":null,"parent_name":null,"workspace_id":"w1")";
    EXPECT_EQ(to_string(folder()), std::string("{") + folder_members + "}");
    EXPECT_EQ(to_string(CollectionTree{}), R"({"folders":[],"root_tabs":[]})");
    // One folder without tabs and one loose tab. The folder's keys lie flat beside tabs. The text
    // of the loose tab may be taken from to_string here because the first check of this test pins
    // it literally.
    CollectionTree tree{{FolderWithTabs{folder(), {}}}, {bare_tab()}};
    EXPECT_EQ(to_string(tree), std::string(R"({"folders":[{)") + folder_members + R"(,"tabs":[]}],"root_tabs":[)" +
                                   to_string(bare_tab()) + "]}");

    EnvironmentRow env{.id = "e1", .user_id = "u1", .workspace_id = "w1", .name = "Dev",
                       .color_code = std::nullopt, .icons = std::nullopt};
    EXPECT_EQ(to_string(EnvironmentDetail{env, {}}),
              R"({"id":"e1","user_id":"u1","workspace_id":"w1","name":"Dev","color_code":null,"icons":null,"key_values":[]})");
    // The same pair is listed twice below: equal items are not merged, and a comma separates them.
    // The slash in a/b is written without a backslash.
    EnvKeyValueRow kv{.id = "k1", .user_id = "u1", .app_env_id = "e1", .key = "HOST", .values = "a/b",
                      .description = std::nullopt, .color_code = std::nullopt, .icons = std::nullopt,
                      .is_active = false};
    EXPECT_EQ(to_string(EnvironmentDetail{env, {kv, kv}}),
              R"({"id":"e1","user_id":"u1","workspace_id":"w1","name":"Dev","color_code":null,"icons":null,)"
              R"("key_values":[{"id":"k1","user_id":"u1","app_env_id":"e1","key":"HOST","values":"a/b",)"
              R"("description":null,"color_code":null,"icons":null,"is_active":false},)"
              R"({"id":"k1","user_id":"u1","app_env_id":"e1","key":"HOST","values":"a/b",)"
              R"("description":null,"color_code":null,"icons":null,"is_active":false}]})");
}

TEST(ReplyJson, PrettyFormOfFoldersAndTabs) {
    // Two spaces of indent, one space after the colon and no newline at the end. Key order and
    // nulls are those of the compact form.
    EXPECT_EQ(folder().serialize_pretty(),
              "{\n  \"id\": \"f1\",\n  \"user_id\": \"u1\",\n  \"app_env_id\": \"e1\",\n  \"parent_id\": null,\n"
              "  \"name\": \"APIs\",\n  \"created_at\": \"2026-01-01 10:00:00\",\n  \"color_code\": \"#fff\",\n"
              "  \"icons\": null,\n  \"parent_name\": null,\n  \"workspace_id\": \"w1\"\n}");
    auto pretty = bare_tab().serialize_pretty();
    EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"t1\",\n  \"app_env_id\": \"e1\",\n")) << pretty;
    // Only the two ends and this line of the tab are compared. Even in the pretty form the JSON
    // text inside headers stays one escaped string and is not indented as an object.
    EXPECT_NE(pretty.find("\n  \"headers\": \"{\\\"a\\\":\\\"b\\\"}\",\n"), std::string::npos);
    EXPECT_TRUE(pretty.ends_with("\"created_at\": \"2026-01-01 10:00:00\",\n  \"workspace_id\": null\n}")) << pretty;

    // The sync log stores that text and replies with it as an escaped string.
    SyncLogRow log{.id = "l1", .user_id = "u1", .user_name = std::nullopt, .action = "update",
                   .entity_type = "folder", .entity_id = "f1", .entity_name = "APIs", .details = std::nullopt,
                   .previous_state = std::nullopt, .new_state = "{\n  \"id\": \"f1\"\n}",
                   .created_at = "2026-01-01 10:00:00"};
    // new_state was set with real line breaks; in this raw literal \n is a backslash and an n,
    // which is the JSON escape.
    EXPECT_EQ(to_string(log),
              R"({"id":"l1","user_id":"u1","user_name":null,"action":"update","entity_type":"folder",)"
              R"("entity_id":"f1","entity_name":"APIs","details":null,"previous_state":null,)"
              R"("new_state":"{\n  \"id\": \"f1\"\n}","created_at":"2026-01-01 10:00:00"})");
}

TEST(ReplyJson, NumbersOfHistoryAndWorkspaceRows) {
    HistoryRow h{.id = "h1", .user_id = "u1", .method = "GET", .url = "https://x.test/a?b=1",
                 .status = -1, .status_text = std::nullopt, .time_ms = 9007199254740993,
                 .size_kb = 3, .headers = R"({"k":"v"})", .body_content = std::nullopt,
                 .response_body = "\x01", .created_at = "2026-01-01 10:00:00"};
    EXPECT_EQ(to_string(h),
              R"({"id":"h1","user_id":"u1","method":"GET","url":"https://x.test/a?b=1","status":-1,)"
              R"("status_text":null,"time_ms":9007199254740993,"size_kb":3.0,"headers":"{\"k\":\"v\"}",)"
              R"("body_content":null,"response_body":"\u0001","created_at":"2026-01-01 10:00:00"})");
    h.status.reset();
    h.time_ms.reset();
    h.size_kb.reset();
    // The fragment spans four neighbouring keys, so it fails if a cleared number is left out or
    // moved instead of being written as null.
    EXPECT_NE(to_string(h).find(R"("status":null,"status_text":null,"time_ms":null,"size_kb":null,)"),
              std::string::npos);

    // Filled by position, so the order of the fields in the struct matters here as well as the
    // order of the keys. An expires_at of -1 is written as a plain negative number.
    EXPECT_EQ(to_string(WorkspaceInviteRow{"i1", "w1", "Team", "u1", "a@x.test", "b@x.test", std::nullopt,
                                           "Editor", std::nullopt, "pending", 1700000000, -1}),
              R"({"id":"i1","workspace_id":"w1","workspace_name":"Team","inviter_user_id":"u1",)"
              R"("inviter_email":"a@x.test","invitee_email":"b@x.test","invitee_user_id":null,"role":"Editor",)"
              R"("invite_code":null,"status":"pending","created_at":1700000000,"expires_at":-1})");
    // 1700000000123 does not fit in 32 bits, so this shows that joined_at keeps its full width.
    EXPECT_EQ(to_string(WorkspaceMemberRow{"m1", "w1", "u2", "Bo", "b@x.test", "Admin", "active",
                                           1700000000123, std::nullopt}),
              R"({"id":"m1","workspace_id":"w1","user_id":"u2","name":"Bo","email":"b@x.test","role":"Admin",)"
              R"("status":"active","joined_at":1700000000123,"feature_overrides":null})");
    EXPECT_EQ(to_string(FeatureFlagRow{"ff1", "w1", "beta", true, 1700000000123}),
              R"({"id":"ff1","workspace_id":"w1","feature_key":"beta","is_enabled":true,"updated_at":1700000000123})");
    EXPECT_EQ(to_string(InviteResult{true, false, "Invite sent.", "i1", "ABC123", 1700000600}),
              R"({"success":true,"is_registered":false,"message":"Invite sent.","invite_id":"i1",)"
              R"("invite_code":"ABC123","expires_at":1700000600})");
    // A failed result has the same six keys as a successful one; the last three are null rather
    // than left out.
    EXPECT_EQ(to_string(InviteResult{false, false, "Invalid code.", std::nullopt, std::nullopt, std::nullopt}),
              R"({"success":false,"is_registered":false,"message":"Invalid code.","invite_id":null,)"
              R"("invite_code":null,"expires_at":null})");
}

TEST(ReplyJson, SmallRecordsAndLists) {
    EXPECT_EQ(to_string(UserMappingRow{"m1", "u1", "u2", true, false}),
              R"({"id":"m1","user_id":"u1","invite_user_id":"u2","is_invite":true,"is_active":false})");
    EXPECT_EQ(to_string(UserMappingDetailRow{"m1", "u1", "u2", "Bo", "b@x.test", false, true}),
              R"({"id":"m1","user_id":"u1","invite_user_id":"u2","first_name":"Bo","email":"b@x.test",)"
              R"("is_invite":false,"is_active":true})");
    // An empty optional at top level is the bare word null, whereas an empty list below is []; the
    // two answers stay distinct.
    EXPECT_EQ(to_string(std::optional<AppSettingRow>{}), "null");
    EXPECT_EQ(to_string(AppSettingRow{"s1", "u1", std::nullopt, "2.0.1"}),
              R"({"id":"s1","user_id":"u1","used_version":null,"latest_version":"2.0.1"})");
    EXPECT_EQ(to_string(std::vector<DocumentRow>{}), "[]");
    EXPECT_EQ(to_string(std::vector<DocumentRow>{{"d1", "u1", "https://a.test/x"}, {"d2", "u1", "b"}}),
              R"([{"id":"d1","user_id":"u1","url":"https://a.test/x"},{"id":"d2","user_id":"u1","url":"b"}])");
    EXPECT_EQ(to_string(SendEmailResult{true, "Sent", std::nullopt, "console"}),
              R"({"success":true,"message":"Sent","message_id":null,"provider":"console"})");
    EXPECT_EQ(to_string(SendEmailResult{true, "Sent", "<a@b>", "smtp"}),
              R"({"success":true,"message":"Sent","message_id":"<a@b>","provider":"smtp"})");
}

TEST(ReplyJson, ExecutionRecordsWithAndWithoutNestedParts) {
    // The base case without nested parts. An empty body is "" and an empty header map is {}, both
    // distinct from the nulls of the unset optionals, and a size_kb of 0 prints as 0.0.
    HttpResponsePayload plain{.status = 204, .status_text = "No Content", .time_ms = 12, .size_kb = 0,
                              .raw_size_kb = std::nullopt, .content_encoding = std::nullopt,
                              .metrics = std::nullopt, .headers = {}, .body = "", .is_json = false,
                              .body_base64 = std::nullopt};
    EXPECT_EQ(to_string(plain),
              R"({"status":204,"status_text":"No Content","time_ms":12,"size_kb":0.0,"raw_size_kb":null,)"
              R"("content_encoding":null,"metrics":null,"headers":{},"body":"","is_json":false,"body_base64":null})");

    // The figures are set by hand but agree with each other: 100 header bytes and 200 body bytes
    // make 300, and 200 bytes on the wire for 800 unpacked save 75 percent.
    ResponseMetrics metrics{.total_response_bytes = 300, .response_headers_bytes = 100,
                            .response_body_wire_bytes = 200, .response_body_uncompressed_bytes = 800,
                            .compression_type = "gzip", .compression_ratio_percent = 75.0,
                            .total_request_bytes = 50, .request_headers_bytes = 50, .request_body_bytes = 0,
                            .download_speed_kbps = std::nullopt, .timing = std::nullopt, .security = std::nullopt};
    // Stops after the comma before timing, so the same head serves the metrics with null parts
    // here and with filled parts in the full response.
    const char* metrics_head =
        R"({"total_response_bytes":300,"response_headers_bytes":100,"response_body_wire_bytes":200,)"
        R"("response_body_uncompressed_bytes":800,"compression_type":"gzip","compression_ratio_percent":75.0,)"
        R"("total_request_bytes":50,"request_headers_bytes":50,"request_body_bytes":0,"download_speed_kbps":null,)";
    EXPECT_EQ(to_string(metrics), std::string(metrics_head) + R"("timing":null,"security":null})");

    metrics.timing = ResponseTiming{1, 2, 3, 4, 5, 15};
    // The two headers are given in reverse alphabetical order, yet the expected text lists
    // content-security-policy first: they are written sorted by name, not in the order they were
    // added.
    metrics.security = ResponseSecurity{true, "HTTP/2", "api.test", 443, true, "A",
                                        {{"strict-transport-security", "max-age=1"}, {"content-security-policy", "x"}}};
    // Starts from a copy, so status_text stays "No Content" next to status 200. The text is
    // carried as data and not worked out from the number.
    HttpResponsePayload full = plain;
    full.status = 200;
    full.metrics = metrics;
    full.headers = {{"content-type", "application/json"}};
    full.body = "{\"a\":1}";
    full.is_json = true;
    EXPECT_EQ(to_string(full),
              std::string(R"({"status":200,"status_text":"No Content","time_ms":12,"size_kb":0.0,"raw_size_kb":null,)"
                          R"("content_encoding":null,"metrics":)") +
                  metrics_head +
                  R"("timing":{"dns_lookup_ms":1,"tcp_connect_ms":2,"tls_handshake_ms":3,"ttfb_ms":4,"download_ms":5,)"
                  R"("total_ms":15},"security":{"is_https":true,"protocol":"HTTP/2","host":"api.test","port":443,)"
                  R"("hsts_enabled":true,"security_grade":"A","security_headers":{"content-security-policy":"x",)"
                  R"("strict-transport-security":"max-age=1"}}},"headers":{"content-type":"application/json"},)"
                  R"("body":"{\"a\":1}","is_json":true,"body_base64":null})");
}

TEST(ReplyJson, BenchmarkDiffAndSnippets) {
    // 10 requests in 40 ms make 250 per second, set as a whole number and printed as 250.0. Keys
    // of a JSON object must be strings, so the status code 200 becomes "200".
    BenchmarkResultPayload bench{.total_requests = 10, .successful_requests = 10, .failed_requests = 0,
                                 .total_duration_ms = 40, .requests_per_sec = 250, .avg_latency_ms = 3.5,
                                 .min_latency_ms = 1, .max_latency_ms = 9, .p50_latency_ms = 3,
                                 .p90_latency_ms = 8, .p99_latency_ms = 9, .status_codes = {{200, 10}}};
    EXPECT_EQ(to_string(bench),
              R"({"total_requests":10,"successful_requests":10,"failed_requests":0,"total_duration_ms":40,)"
              R"("requests_per_sec":250.0,"avg_latency_ms":3.5,"min_latency_ms":1,"max_latency_ms":9,)"
              R"("p50_latency_ms":3,"p90_latency_ms":8,"p99_latency_ms":9,"status_codes":{"200":10}})");
    // JSON has no form for infinity or NaN. They have to become null, since a bare inf or nan
    // would make the whole reply unreadable to a parser.
    bench.requests_per_sec = std::numeric_limits<double>::infinity();
    bench.avg_latency_ms = std::nan("");
    bench.status_codes = {{500, 1}, {200, 9}};
    auto text = to_string(bench);
    EXPECT_NE(text.find(R"("requests_per_sec":null,"avg_latency_ms":null,)"), std::string::npos);
    // With two codes either order is accepted, so callers must not rely on it. The closing }}
    // still makes sure that status_codes is the last key and holds nothing more.
    EXPECT_TRUE(text.find(R"("status_codes":{"200":9,"500":1}})") != std::string::npos ||
                text.find(R"("status_codes":{"500":1,"200":9}})") != std::string::npos);

    // Negative differences keep their sign, and with no statuses to compare both status keys are
    // null.
    DiffResultPayload diff{.has_changes = false, .lines_added = 0, .lines_removed = 0, .lines_unchanged = 0,
                           .time_diff_ms = -25, .size_diff_kb = -0.5, .status_changed = false,
                           .previous_status = std::nullopt, .current_status = std::nullopt, .diff_lines = {}};
    EXPECT_EQ(to_string(diff),
              R"({"has_changes":false,"lines_added":0,"lines_removed":0,"lines_unchanged":0,"time_diff_ms":-25,)"
              R"("size_diff_kb":-0.5,"status_changed":false,"previous_status":null,"current_status":null,"diff_lines":[]})");
    diff.previous_status = 200;
    diff.current_status = 404;
    diff.diff_lines = {{1, "added", "\t\"x\""}};
    EXPECT_NE(to_string(diff).find(R"("previous_status":200,"current_status":404,)"
                                   R"("diff_lines":[{"line_number":1,"change_type":"added","content":"\t\"x\""}]})"),
              std::string::npos);

    // The seven strings differ from one another, so a value that lands under the wrong key is
    // noticed. Single quotes need no escape.
    EXPECT_EQ(to_string(CodeSnippetsPayload{"curl 'a'", "f", "a", "r", "h", "g", "rs"}),
              R"({"curl":"curl 'a'","javascript_fetch":"f","javascript_axios":"a","python_requests":"r",)"
              R"("python_httpx":"h","go_native":"g","rust_reqwest":"rs"})");
}
