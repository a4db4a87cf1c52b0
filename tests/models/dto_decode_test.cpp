/*
 * Decodes request bodies into typed records and pins both the decoded fields and the exact fault
 * texts. One large table pairs a record type and a body with the category and full text of the
 * expected fault, including the path to the field and the position. The tests after it cover what
 * is accepted: unknown keys, escapes, whitespace, optional fields, defaults and number ranges.
 * Records can be sent as an object or as an array of their fields in order, and the two forms
 * treat left-out fields differently, so many tests try both.
 */
#include "models/dto/account_dto.hpp"
#include "models/dto/auxiliary_dto.hpp"
#include "models/dto/collection_dto.hpp"
#include "models/dto/email_dto.hpp"
#include "models/dto/environment_dto.hpp"
#include "models/dto/execution_dto.hpp"
#include "models/dto/history_dto.hpp"
#include "models/dto/workspace_dto.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvi::models {
namespace {

using json::Category;

// One row of the fault table. The decoder is stored as a std::function, so rows for different
// record types can share one array.
struct FaultCase {
    // Used only to label a failing row; the record that gets decoded is chosen by the decode
    // member.
    const char* dto;
    std::function<DecodeFault(std::string_view)> decode;
    std::string body;
    Category category;
    // The complete rendering: field path if there is one, then the message, then line and column.
    std::string text;
};

// Wraps the static deserialize() of one record type into a function that returns just the fault,
// which hides the type from the table.
template <class T>
std::function<DecodeFault(std::string_view)> fault_of() {
    return [](std::string_view body) {
        auto d = T::deserialize(body);
        // A non-fatal check: an unexpected success is reported with its body, and the loop goes on
        // to the remaining rows.
        EXPECT_FALSE(d) << "decoded although a fault was expected: " << body;
        // fault() is read only after a failed decode; a success yields an empty fault instead.
        return d ? DecodeFault{} : d.fault();
    };
}

const Category data = Category::data;
const Category syntax = Category::syntax;
const Category eof = Category::eof;

// Pins messages together with positions, so a change in when the decoder notices a fault shows up
// as a different column. For example, a duplicate key is refused at column 20, right after the
// second key is read, and its value 5, which also has the wrong type, is never reached.
TEST(DtoDecode, FaultTextsAndPositions) {
    // Exactly 128 levels, which is allowed on its own. Wrapped in a record's object it reaches
    // 129, so the last row faults on the 128th bracket: 5 bytes of {"x": plus 128 makes column
    // 133.
    const std::string deep_value = std::string(128, '[') + std::string(128, ']');
    // In array form, "invalid length" gives the index of the first element that cannot be left
    // out, not the number present: [] reports 1 for CreateWorkspaceDto because the first slot may
    // be absent. For numbers, an integer outside the field's range is an "invalid value", while
    // any floating form, even 5.0, is an "invalid type"; 18446744073709551616 falls in the second
    // group because it no longer reads as an integer. A wrong scalar is placed after its last
    // byte, a wrong map or sequence before its opening bracket.
    const FaultCase cases[] = {
        // Record-level faults, positioned just past the brace or bracket.
        {"SendOtpDto", fault_of<SendOtpDto>(), "{}", data, "missing field `email` at line 1 column 2"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"Email":"a","purpose":"p"})", data,
         "missing field `email` at line 1 column 27"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a","email":5})", data,
         "duplicate field `email` at line 1 column 20"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"(["a"])", data,
         "invalid length 1, expected struct SendOtpDto with 2 elements at line 1 column 5"},
        {"LoginDto", fault_of<LoginDto>(), R"(["a"])", data,
         "invalid length 1, expected struct LoginDto with 3 elements at line 1 column 5"},
        {"ConnectSyncRequest", fault_of<ConnectSyncRequest>(), "[]", data,
         "invalid length 0, expected struct ConnectSyncRequest with 1 element at line 1 column 2"},
        {"CreateWorkspaceDto", fault_of<CreateWorkspaceDto>(), "[]", data,
         "invalid length 1, expected struct CreateWorkspaceDto with 6 elements at line 1 column 2"},
        {"CreateEnvironmentDto", fault_of<CreateEnvironmentDto>(), "[]", data,
         "invalid length 2, expected struct CreateEnvironmentDto with 5 elements at line 1 column 2"},
        {"SendWorkspaceInviteDto", fault_of<SendWorkspaceInviteDto>(), R"(["a","b","c","d"])", data,
         "invalid length 4, expected struct SendWorkspaceInviteDto with 7 elements at line 1 column 17"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"(["u","m"])", data,
         "invalid length 3, expected struct HttpRequestPayload with 5 elements at line 1 column 9"},
        {"DeclineInviteDto", fault_of<DeclineInviteDto>(), R"(["a"])", data,
         "invalid length 1, expected struct DeclineInviteDto with 2 elements at line 1 column 5"},
        {"ResendInviteDto", fault_of<ResendInviteDto>(), R"(["a"])", data,
         "invalid length 1, expected struct ResendInviteDto with 2 elements at line 1 column 5"},
        {"CreateNewTabDto", fault_of<CreateNewTabDto>(), "[" + std::string(12 * 5, ' ') + "null,null,\"e\",null,\"n\",\"m\",null,null,null,null,null,null,null]", data,
         "invalid length 13, expected struct CreateNewTabDto with 16 elements at line 1 column 123"},
        // A top-level value that is no record.
        {"SendOtpDto", fault_of<SendOtpDto>(), "null", data,
         "invalid type: null, expected struct SendOtpDto at line 1 column 4"},
        {"SendOtpDto", fault_of<SendOtpDto>(), " 5", data,
         "invalid type: integer `5`, expected struct SendOtpDto at line 1 column 2"},
        {"SetFeatureFlagDto", fault_of<SetFeatureFlagDto>(), R"("x\"y")", data,
         R"(invalid type: string "x\"y", expected struct SetFeatureFlagDto at line 1 column 6)"},
        // Field faults carry the key or the element index.
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"status":"200"})", data,
         R"(status: invalid type: string "200", expected i32 at line 1 column 15)"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"status":2147483648})", data,
         "status: invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"status":5.0})", data,
         "status: invalid type: floating point `5.0`, expected i32 at line 1 column 13"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"time_ms":9223372036854775808})", data,
         "time_ms: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"headers":{"a":"b"}})", data,
         "headers: invalid type: map, expected a string at line 1 column 11"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"size_kb":"3"})", data,
         R"(size_kb: invalid type: string "3", expected f64 at line 1 column 14)"},
        {"SetFeatureFlagDto", fault_of<SetFeatureFlagDto>(), R"({"is_enabled":null})", data,
         "is_enabled: invalid type: null, expected a boolean at line 1 column 18"},
        {"CreateHistoryDto", fault_of<CreateHistoryDto>(), R"({"size_kb":1e400})", syntax,
         "size_kb: number out of range at line 1 column 16"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"url":"u","method":"m","headers":null})", data,
         "headers: invalid type: null, expected a map at line 1 column 38"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"headers":{"Accept":5}})", data,
         "headers.Accept: invalid type: integer `5`, expected a string at line 1 column 22"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"url":"u","url":"v"})", data,
         "duplicate field `url` at line 1 column 16"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"timeout_ms":-1})", data,
         "timeout_ms: invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"timeout_ms":1e3})", data,
         "timeout_ms: invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
        {"HttpRequestPayload", fault_of<HttpRequestPayload>(), R"({"timeout_ms":18446744073709551616})", data,
         "timeout_ms: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 34"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(),
         R"({"request":{"method":"GET"},"total_requests":1,"concurrency":1})", data,
         "request: missing field `url` at line 1 column 27"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(),
         R"({"request":{"url":"u","method":"m","headers":{"X":1}}})", data,
         "request.headers.X: invalid type: integer `1`, expected a string at line 1 column 51"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(), R"([["u"]])", data,
         "[0]: invalid length 1, expected struct HttpRequestPayload with 5 elements at line 1 column 6"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(), R"({"request":"x"})", data,
         R"(request: invalid type: string "x", expected struct HttpRequestPayload at line 1 column 14)"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(), R"({"total_requests":-1})", data,
         "total_requests: invalid value: integer `-1`, expected usize at line 1 column 20"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(), R"({"total_requests":2.5})", data,
         "total_requests: invalid type: floating point `2.5`, expected usize at line 1 column 21"},
        {"BenchmarkRequestPayload", fault_of<BenchmarkRequestPayload>(),
         R"({"request":["u","m",{},null,null],"total_requests":1})", data,
         "missing field `concurrency` at line 1 column 53"},
        {"DiffRequestPayload", fault_of<DiffRequestPayload>(), R"({"previous_status":70000})", data,
         "previous_status: invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {"DiffRequestPayload", fault_of<DiffRequestPayload>(), R"({"previous_status":200.0})", data,
         "previous_status: invalid type: floating point `200.0`, expected u16 at line 1 column 24"},
        {"SetFeatureFlagDto", fault_of<SetFeatureFlagDto>(), R"({"is_enabled":1})", data,
         "is_enabled: invalid type: integer `1`, expected a boolean at line 1 column 15"},
        {"SetFeatureFlagDto", fault_of<SetFeatureFlagDto>(), R"({"is_enabled":"true"})", data,
         R"(is_enabled: invalid type: string "true", expected a boolean at line 1 column 20)"},
        {"SetFeatureFlagDto", fault_of<SetFeatureFlagDto>(), R"({"workspace_id":"w","feature_key":"k"})", data,
         "missing field `is_enabled` at line 1 column 38"},
        {"SendWorkspaceInviteDto", fault_of<SendWorkspaceInviteDto>(), R"({"role":null})", data,
         "role: invalid type: null, expected a string at line 1 column 12"},
        {"CreateWorkspaceMemberDto", fault_of<CreateWorkspaceMemberDto>(), R"({"feature_overrides":[]})", data,
         "feature_overrides: invalid type: sequence, expected a string at line 1 column 21"},
        {"AcceptWorkspaceInviteDto", fault_of<AcceptWorkspaceInviteDto>(), R"({"invite_id":7})", data,
         "invite_id: invalid type: integer `7`, expected a string at line 1 column 14"},
        {"ConnectSyncRequest", fault_of<ConnectSyncRequest>(), R"({"connection_url":null})", data,
         "connection_url: invalid type: null, expected a string at line 1 column 22"},
        {"ConnectSyncRequest", fault_of<ConnectSyncRequest>(), "[1]", data,
         "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"LogoutRequest", fault_of<LogoutRequest>(), R"({"token":5})", data,
         "token: invalid type: integer `5`, expected a string at line 1 column 10"},
        {"SendOtpDto", fault_of<SendOtpDto>(), "{\n  \"email\": \"a\",\n  \"purpose\": 5\n}", data,
         "purpose: invalid type: integer `5`, expected a string at line 3 column 14"},
        // Syntax faults and premature ends.
        {"SendOtpDto", fault_of<SendOtpDto>(), "", eof, "EOF while parsing a value at line 1 column 0"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a","purpose":"b"}x)", syntax,
         "trailing characters at line 1 column 28"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"(["a","b","c"])", syntax, "trailing characters at line 1 column 10"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"(["a","b",])", syntax, "trailing comma at line 1 column 10"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a",})", syntax, "trailing comma at line 1 column 14"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":tru})", syntax, "email: expected ident at line 1 column 13"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a" "purpose":"b"})", syntax,
         "expected `,` or `}` at line 1 column 14"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email" "a"})", syntax, "expected `:` at line 1 column 10"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({5:1})", syntax, "key must be a string at line 1 column 2"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a")", eof, "EOF while parsing an object at line 1 column 12"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"ab)", eof, "email: EOF while parsing a string at line 1 column 12"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"(["a")", eof, "EOF while parsing a list at line 1 column 4"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"x":[1,}})", syntax, "x: expected value at line 1 column 9"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"x":{"a" 1}})", syntax, "x: expected `:` at line 1 column 11"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"\q"})", syntax, "email: invalid escape at line 1 column 12"},
        {"SendOtpDto", fault_of<SendOtpDto>(), "{\"email\":\"\xff\"}", syntax,
         "email: invalid unicode code point at line 1 column 12"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"\udc00"})", syntax,
         "email: lone leading surrogate in hex escape at line 1 column 16"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":01})", syntax, "email: invalid number at line 1 column 11"},
        {"SendOtpDto", fault_of<SendOtpDto>(), R"({"email":"a","purpose":"b"} {})", syntax,
         "trailing characters at line 1 column 29"},
        // Nesting: the whole body counts, skipped values included.
        {"SendOtpDto", fault_of<SendOtpDto>(), "{\"x\":" + deep_value + "}", syntax,
         "x: recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) {
        // Adds the record name and body to any failure below, since all rows share the same two
        // checks.
        SCOPED_TRACE(std::string(c.dto) + " " + c.body);
        DecodeFault f = c.decode(c.body);
        // text() is compared instead of message because message lacks the path and the position.
        EXPECT_EQ(f.text(), c.text);
        // The category is checked separately since the text does not show it: 1e400 in a numeric
        // field is a syntax fault, a string in that field a data fault.
        EXPECT_EQ(f.category, c.category);
    }
}

TEST(DtoDecode, UnknownKeysAreSkippedWholeAndMayRepeat) {
    // 128 levels in all: the body, 124 arrays, an object, an array and {}.
    std::string nested = std::string(124, '[') + "{\"k\":[1,2.5e3,\"s\\\"\",true,null,{}]}" + std::string(124, ']');
    // The unknown key x appears twice without a fault, unlike a known field, whose second
    // occurrence is refused. Matching is case-sensitive, so "Purpose" is skipped as unknown and
    // its number never meets the string field. The skipped value also holds an escaped quote,
    // which must not end its string early.
    auto d = SendOtpDto::deserialize(R"({"x":)" + nested + R"(,"x":1,"email":"e","Purpose":0,"purpose":"p"})");
    ASSERT_TRUE(d) << d.fault().text();
    EXPECT_EQ(d->email, "e");
    EXPECT_EQ(d->purpose, "p");
}

TEST(DtoDecode, KeysAndStringsAreUnescaped) {
    auto d = SendOtpDto::deserialize(R"({"em\u0061il":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","purpose":""})");
    ASSERT_TRUE(d) << d.fault().text();
    EXPECT_EQ(d->email, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    // An empty string counts as present, so a required field accepts it.
    EXPECT_EQ(d->purpose, "");
}

TEST(DtoDecode, WhitespaceAroundTheValueIsAllowed) {
    // Whitespace may stand before, inside and after the value; only other characters behind it
    // count as trailing.
    EXPECT_TRUE(SendOtpDto::deserialize(" \t\r\n{ \"email\" : \"a\" , \"purpose\" : \"b\" }\n\r\t "));
    EXPECT_TRUE(SendOtpDto::deserialize("[ \"a\" , \"b\" ]\n"));
}

TEST(DtoDecode, OptionalFieldsTakeNullOrAbsenceAlike) {
    // In the object form an optional field may be missing or null with the same result. The array
    // form needs its nulls written out: the fault table shows LoginDto refusing an array of one
    // element.
    for (const char* body : {R"({"email":"e"})", R"({"email":"e","password":null,"otp_code":null})",
                             R"(["e",null,null])"}) {
        auto d = LoginDto::deserialize(body);
        ASSERT_TRUE(d) << body << ": " << d.fault().text();
        EXPECT_FALSE(d->password.has_value());
        EXPECT_FALSE(d->otp_code.has_value());
    }
    // A first occurrence holding null still counts as met.
    auto twice = LoginDto::deserialize(R"({"email":"e","password":null,"password":"x"})");
    // Duplicates are tracked by whether the key was seen, not by whether a value was stored;
    // otherwise "x" would silently replace the null.
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.fault().message, "duplicate field `password`");
}

TEST(DtoDecode, SaveRequestBothForms) {
    // The headers field is a string that happens to contain JSON. It is unescaped once and kept as
    // text, not parsed further.
    auto obj = CreateNewTabDto::deserialize(
        R"({"app_env_id":"e","name":"n","method_name":"GET","headers":"{\"a\":1}","local_only":false,"ignored":{}})");
    ASSERT_TRUE(obj) << obj.fault().text();
    EXPECT_EQ(obj->app_env_id, "e");
    EXPECT_EQ(obj->headers, "{\"a\":1}");
    // Comparing the optional with false also proves that it is set, since an empty optional does
    // not equal false.
    EXPECT_EQ(obj->local_only, false);
    EXPECT_FALSE(obj->workspace_id);
    EXPECT_FALSE(obj->id);

    // 14 elements: the last two may be left out of the array form.
    auto arr = CreateNewTabDto::deserialize(
        R"(["i",null,"e",null,"n","GET",null,"p",null,null,null,null,"http",null])");
    ASSERT_TRUE(arr) << arr.fault().text();
    // Elements are assigned by position: index 0 is id, 7 is payload and 12 is protocol. An
    // element inserted or dropped in the middle would shift all later fields.
    EXPECT_EQ(arr->id, "i");
    EXPECT_EQ(arr->payload, "p");
    EXPECT_EQ(arr->protocol, "http");
    EXPECT_FALSE(arr->workspace_id);
    EXPECT_FALSE(arr->local_only);

    // With all 16 elements present, index 14 fills workspace_id and index 15 local_only, the two
    // that the shorter array above leaves out.
    auto full = CreateNewTabDto::deserialize(
        R"([null,null,"e",null,"n","GET",null,null,null,null,null,null,null,null,"w",true])");
    ASSERT_TRUE(full) << full.fault().text();
    EXPECT_EQ(full->workspace_id, "w");
    EXPECT_EQ(full->local_only, true);

    // Ten nulls are accepted one by one, yet the eleventh element must still be there, so the
    // fault is about length and not about type.
    auto update = UpdateNewTabDto::deserialize("[null,null,null,null,null,null,null,null,null,null]");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.fault().message, "invalid length 10, expected struct UpdateNewTabDto with 11 elements");
}

TEST(DtoDecode, ExecutionPayloadBothForms) {
    // Object keys may come in any order. Inside the headers map a repeated key is no fault and the
    // later value wins, so B ends up as "3"; a repeated record field such as url is refused.
    auto obj = HttpRequestPayload::deserialize(
        R"({"method":"POST","url":"http://x","headers":{"B":"1","a":"2","B":"3"},"timeout_ms":0})");
    ASSERT_TRUE(obj) << obj.fault().text();
    EXPECT_EQ(obj->url, "http://x");
    EXPECT_EQ(obj->headers, (TextMap{{"B", "3"}, {"a", "2"}}));
    EXPECT_FALSE(obj->body);
    // A timeout of 0 is kept as a set value and is not treated as absent.
    EXPECT_EQ(obj->timeout_ms, 0u);

    // Missing headers give an empty map, but an explicit null is refused, as the fault table
    // shows.
    auto bare = HttpRequestPayload::deserialize(R"({"url":"u","method":"m"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->headers.empty());
    EXPECT_FALSE(bare->timeout_ms);

    // The timeout is the largest 64-bit unsigned value, 2^64 - 1. One more would be read as
    // floating point and refused.
    auto arr = HttpRequestPayload::deserialize(R"(["u","m",{"H":"v"},"b",18446744073709551615])");
    ASSERT_TRUE(arr) << arr.fault().text();
    EXPECT_EQ(arr->headers.at("H"), "v");
    EXPECT_EQ(arr->body, "b");
    EXPECT_EQ(arr->timeout_ms, 18446744073709551615u);

    // The forms can be mixed: an outer object holds the inner request as an array. A concurrency
    // of 0 passes, so decoding alone does not guarantee a usable count.
    auto bench = BenchmarkRequestPayload::deserialize(
        R"({"concurrency":0,"request":["u","m",{},null,null],"total_requests":18446744073709551615})");
    ASSERT_TRUE(bench) << bench.fault().text();
    EXPECT_EQ(bench->request.url, "u");
    EXPECT_EQ(bench->total_requests, 18446744073709551615u);
    EXPECT_EQ(bench->concurrency, 0u);

    // The reverse mix: the outer record is an array and its first element is an object.
    auto bench_arr = BenchmarkRequestPayload::deserialize(R"([{"url":"u","method":"m"},3,2])");
    ASSERT_TRUE(bench_arr) << bench_arr.fault().text();
    EXPECT_EQ(bench_arr->request.method, "m");
    EXPECT_EQ(bench_arr->total_requests, 3u);
}

TEST(DtoDecode, NumbersByWidth) {
    // 65535 is the top of the 16-bit range and 0 the bottom. A floating field also accepts an
    // integer, so 3 becomes 3.0, while an integer field never accepts a floating form.
    auto diff = DiffRequestPayload::deserialize(
        R"({"previous_body":"","current_body":"","previous_status":65535,"current_status":0,)"
        R"("previous_time_ms":7,"previous_size_kb":3,"current_size_kb":-1.25e-2})");
    ASSERT_TRUE(diff) << diff.fault().text();
    EXPECT_EQ(diff->previous_status, 65535);
    EXPECT_EQ(diff->current_status, 0);
    EXPECT_EQ(diff->previous_time_ms, 7u);
    EXPECT_FALSE(diff->current_time_ms);
    EXPECT_EQ(diff->previous_size_kb, 3.0);
    EXPECT_EQ(diff->current_size_kb, -0.0125);

    // Both signed fields take their exact minimum, -2^31 for status and -2^63 for time_ms.
    auto history = CreateHistoryDto::deserialize(
        R"({"user_id":"u","method":"GET","url":"x","status":-2147483648,"time_ms":-9223372036854775808,"size_kb":12})");
    ASSERT_TRUE(history) << history.fault().text();
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, and a C++ minus sign
    // is applied only after the literal is read.
    EXPECT_EQ(history->status, -2147483647 - 1);
    EXPECT_EQ(history->time_ms, INT64_MIN);
    EXPECT_EQ(history->size_kb, 12.0);

    // -0 reads as floating point to keep its sign, so an integer field refuses it although its
    // value is zero.
    auto negative_zero = DiffRequestPayload::deserialize(R"({"previous_status":-0})");
    ASSERT_FALSE(negative_zero);
    EXPECT_EQ(negative_zero.fault().message, "invalid type: floating point `-0.0`, expected u16");
}

TEST(DtoDecode, DefaultsOfTheInviteBody) {
    // The role falls back to "Editor" only when its key is absent. is_online has no such default
    // and stays unset.
    auto absent = SendWorkspaceInviteDto::deserialize(
        R"({"workspace_id":"w","workspace_name":"n","inviter_user_id":"i","inviter_email":"ie","invitee_email":"e"})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->role, "Editor");
    EXPECT_FALSE(absent->is_online);

    // An empty role is a given value and does not trigger the default, and false stays distinct
    // from unset. A null role is refused, as the fault table shows.
    auto empty_role = SendWorkspaceInviteDto::deserialize(
        R"({"workspace_id":"w","workspace_name":"n","inviter_user_id":"i","inviter_email":"ie","invitee_email":"e","role":"","is_online":false})");
    ASSERT_TRUE(empty_role);
    EXPECT_EQ(empty_role->role, "");
    EXPECT_EQ(empty_role->is_online, false);

    // Five elements are the shortest array accepted here; four fail in the fault table. The
    // missing sixth gets the same default as a missing key.
    auto five = SendWorkspaceInviteDto::deserialize(R"(["w","n","i","ie","e"])");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->role, "Editor");
    // The sixth element is role, so it replaces the default, while the seventh may still be left
    // out.
    auto six = SendWorkspaceInviteDto::deserialize(R"(["w","n","i","ie","e","Viewer"])");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->role, "Viewer");
    EXPECT_FALSE(six->is_online);
}

TEST(DtoDecode, EmailBodyArrayMayStopAfterTheRecipient) {
    // Only the recipient is required, and even the array form may stop right after it. That
    // differs from records such as LoginDto, whose optional elements must be written as null.
    auto one = SendEmailDto::deserialize(R"(["to@x"])");
    ASSERT_TRUE(one) << one.fault().text();
    EXPECT_EQ(one->to, "to@x");
    EXPECT_FALSE(one->subject);
    EXPECT_FALSE(one->is_html);
    auto two = SendEmailDto::deserialize(R"(["to@x","Hi"])");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->subject, "Hi");
    // "To" does not match "to", so it is skipped as unknown and the required field is reported as
    // missing.
    auto obj = SendEmailDto::deserialize(R"({"To":"x","template":"otp"})");
    ASSERT_FALSE(obj);
    EXPECT_EQ(obj.fault().message, "missing field `to`");
    auto with_template = SendEmailDto::deserialize(R"({"to":"x","template":"otp","is_html":true})");
    ASSERT_TRUE(with_template);
    // The member carries an underscore because template is a C++ keyword; the JSON key has none.
    EXPECT_EQ(with_template->template_, "otp");
    EXPECT_EQ(with_template->is_html, true);
}

TEST(DtoDecode, InviteKeyFormsAreFieldsOfTheirOwn) {
    // The snake_case and camelCase spellings fill separate members, so sending both is no
    // duplicate. The effective_ accessors choose between them: snake_case wins when it is set,
    // giving "a" and "r1", and the email falls back to its only given form, "e2".
    auto both = UpdateInviteHttpDto::deserialize(R"({"invite_id":"a","inviteId":"b","newEmail":"e2","new_role":"r1","newRole":"r2"})");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->effective_invite_id(), "a");
    EXPECT_EQ(both->effective_new_email(), "e2");
    EXPECT_EQ(both->effective_new_role(), "r1");
    // A null snake_case key counts as unset, so the camelCase value is used.
    auto camel = DeclineInviteDto::deserialize(R"({"invite_id":null,"inviteId":"b"})");
    ASSERT_TRUE(camel);
    EXPECT_EQ(camel->effective_invite_id(), "b");
    // With neither spelling present the accessor returns an empty string, so a caller has to check
    // for that itself; decoding raises no fault.
    auto none = ResendInviteDto::deserialize("{}");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->effective_invite_id(), "");
}

TEST(DtoDecode, EveryRecordDecodesItsEmptyFormsWithoutCrashing) {
    // Optional-only records take {}; required fields refuse it by name.
    EXPECT_TRUE(UpdateWorkspaceDto::deserialize("{}"));
    EXPECT_TRUE(UpdateEnvironmentDto::deserialize("{}"));
    EXPECT_TRUE(UpdateEnvKeyValueDto::deserialize("{}"));
    EXPECT_TRUE(UpdateFolderNameDto::deserialize(R"({"parent_id":null})"));
    // A single null fills the only element, so the array form works as long as the slot is written
    // out.
    EXPECT_TRUE(LogoutRequest::deserialize("[null]"));
    EXPECT_EQ(CreateEnvKeyValueDto::deserialize("{}").fault().message, "missing field `app_env_id`");
    // Fields that were given do not hide the missing one: the fault names the required key that is
    // absent.
    EXPECT_EQ(CreateNewTabDto::deserialize(R"({"name":"n","method_name":"m"})").fault().message,
              "missing field `app_env_id`");
    // Six elements are one too few and the next line's seven are enough, so of the nine only the
    // last two may be left out.
    EXPECT_EQ(CreateFolderNameDto::deserialize(R"([null,null,"e",null,"n",null])").fault().message,
              "invalid length 6, expected struct CreateFolderNameDto with 9 elements");
    EXPECT_TRUE(CreateFolderNameDto::deserialize(R"([null,null,"e",null,"n",null,null])"));
    EXPECT_EQ(SaveSettingRequest::deserialize(R"({"used_version":"1"})").fault().message, "missing field `user_id`");
    EXPECT_EQ(InviteRequest::deserialize(R"(["a"])").fault().message,
              "invalid length 1, expected struct InviteRequest with 2 elements");
    // Both required elements are present and the array may end there, although InviteRequest above
    // shows that one element too few is refused by length.
    EXPECT_TRUE(AddDocumentRequest::deserialize(R"(["u","x"])"));
    EXPECT_EQ(CreateUserMasterDto::deserialize("{}").fault().message, "missing field `first_name`");
    EXPECT_EQ(RegisterUserDto::deserialize(R"({"first_name":"f","email":"e","password":"p"})").fault().message,
              "missing field `otp_code`");
    // The array form reports how far the elements reached, while the object form, as in the checks
    // around it, names the missing key.
    EXPECT_EQ(VerifyOtpDto::deserialize(R"(["e","c"])").fault().message,
              "invalid length 2, expected struct VerifyOtpDto with 3 elements");
    EXPECT_EQ(ForgotPasswordDto::deserialize(R"({"email":"e","otp_code":"c"})").fault().message,
              "missing field `new_password`");
    EXPECT_EQ(ValidateInviteCodeDto::deserialize(R"(["a","b","c"])").fault().message,
              "invalid length 3, expected struct ValidateInviteCodeDto with 4 elements");
    EXPECT_EQ(UpdateWorkspaceMemberDto::deserialize("{}").fault().message, "missing field `id`");
    // Seven of eight elements fail here, so the last one must be written out even when the
    // elements before it are null.
    EXPECT_EQ(CreateWorkspaceMemberDto::deserialize(R"([null,"w",null,"n","e",null,null])").fault().message,
              "invalid length 7, expected struct CreateWorkspaceMemberDto with 8 elements");
}

}  // namespace
}  // namespace korvi::models
