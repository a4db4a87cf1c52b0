/*
 * Feeds diff_responses with tables of payloads and checks the line list, the counters and the
 * figures for status, time and size. The lines of a result are flattened to short strings, so that
 * a table row can state its whole expected output. The counters are recounted from the returned
 * lines, which ties the two parts of a result together. Bodies that parse as JSON are expected in
 * pretty form, so some cases also fix where JSON ends and plain text begins. The last test pins
 * the serialized reply, field order included.
 */
#include "service/response_diff.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvi::service::http_client_service {
namespace {

models::DiffRequestPayload bodies(std::string previous, std::string current) {
    models::DiffRequestPayload p;
    p.previous_body = std::move(previous);
    p.current_body = std::move(current);
    return p;
}

// "1 unchanged a" per entry.
std::vector<std::string> entries(const models::DiffResultPayload& r) {
    std::vector<std::string> out;
    for (const auto& line : r.diff_lines)
        out.push_back(std::to_string(line.line_number) + " " + line.change_type + " " + line.content);
    return out;
}

// For depth 2 this gives "[[]]": the innermost pair is an empty array, so from depth 1 on the
// brackets form valid JSON.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ResponseDiff, ComparesLinesByPosition) {
    struct Case {
        const char* name;
        std::string previous, current;
        std::vector<std::string> lines;
    } cases[] = {
        {"both empty", "", "", {}},
        {"line added at the end", "a\nb", "a\nb\nc\n", {"1 unchanged a", "2 unchanged b", "3 added c"}},
        {"line changed", "a\nx\nc", "a\ny\nc", {"1 unchanged a", "2 removed x", "2 added y", "3 unchanged c"}},
        {"line removed", "a\nb", "a", {"1 unchanged a", "2 removed b"}},
        {"CR LF against no ending", "same\r\n", "same", {"1 unchanged same"}},
        {"a lone CR stays", "a\rb\n", "a\rb", {"1 unchanged a\rb"}},
        {"an empty line inside", "a\n\nb", "a\n\nb", {"1 unchanged a", "2 unchanged ", "3 unchanged b"}},
        {"no alignment", "a\nb", "x\na\nb", {"1 removed a", "1 added x", "2 removed b", "2 added a", "3 added b"}},
        // JSON is compared in its pretty form with sorted keys.
        {"member order and spacing", R"({"b":1,"a":2})", "{ \"a\" : 2,\n \"b\" : 1 }",
         {"1 unchanged {", R"(2 unchanged   "a": 2,)", R"(3 unchanged   "b": 1)", "4 unchanged }"}},
        {"JSON against text", R"([1,{}])", "[1,{}]x",
         {"1 removed [", "1 added [1,{}]x", "2 removed   1,", "3 removed   {}", "4 removed ]"}},
        {"repeated key, big integers, scalars", R"({"k":1,"k":18446744073709551615})", " \"s\" ",
         {"1 removed {", R"(1 added "s")", R"(2 removed   "k": 18446744073709551615)", "3 removed }"}},
        {"128 levels are text", nested(128), "x", {"1 removed " + nested(128), "1 added x"}},
    };
    for (const auto& c : cases) {
        auto r = diff_responses(bodies(c.previous, c.current));
        EXPECT_EQ(entries(r), c.lines) << c.name;
        // For "line changed" the recount gives two unchanged, one removed and one added, so the
        // result must carry the same three figures and report a change.
        std::uint64_t added = 0, removed = 0, unchanged = 0;
        // Whatever is neither added nor removed counts as unchanged here; an unexpected change
        // type shows up in the comparison of entries above.
        for (const auto& line : r.diff_lines)
            (line.change_type == "added" ? added : line.change_type == "removed" ? removed : unchanged)++;
        EXPECT_EQ(r.lines_added, added) << c.name;
        EXPECT_EQ(r.lines_removed, removed) << c.name;
        EXPECT_EQ(r.lines_unchanged, unchanged) << c.name;
        EXPECT_EQ(r.has_changes, added + removed > 0) << c.name;
    }
}

TEST(ResponseDiff, NestingOf127LevelsIsStillJson) {
    auto r = diff_responses(bodies(nested(127), "x"));
    std::vector<std::string> got = entries(r);
    // The 126 outer levels give 126 opening and 126 closing lines and the innermost pair one more,
    // 253 in all; the added line makes 254. The assertion stops the test before the indexes below
    // could run past the end.
    ASSERT_EQ(got.size(), 2u * 127);  // a bracket per line, "[]" innermost, then the added "x"
    EXPECT_EQ(got[0], "1 removed [");
    EXPECT_EQ(got[1], "1 added x");
    EXPECT_EQ(got[127], "127 removed " + std::string(2 * 126, ' ') + "[]");
}

TEST(ResponseDiff, FiguresOfStatusTimeAndSize) {
    using Opt16 = std::optional<std::uint16_t>;
    using Opt64 = std::optional<std::uint64_t>;
    using OptF = std::optional<double>;
    // From kMax to 0 the unsigned difference wraps to 1; from 0 to kMax it is kMax, which read as
    // a signed number is -1.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        Opt16 previous_status, current_status;
        Opt64 previous_time, current_time;
        // The step from 1.0 to 1.125 is exactly 0.125 in binary, a true half at two decimals;
        // rounding to even would give 0.12 instead of 0.13.
        OptF previous_size, current_size;
        bool status_changed;
        std::int64_t time_diff;
        double size_diff;
    } cases[] = {
        {"nothing given", {}, {}, {}, {}, {}, {}, false, 0, 0.0},
        {"one status", 200, {}, {}, {}, {}, {}, false, 0, 0.0},
        {"statuses differ", 200, 500, {}, {}, {}, {}, true, 0, 0.0},
        {"faster now", {}, {}, 120, 100, {}, {}, false, -20, 0.0},
        {"one time", {}, {}, 120, {}, {}, {}, false, 0, 0.0},
        {"times wrap around", {}, {}, kMax, 0, {}, {}, false, 1, 0.0},
        {"times wrap the other way", {}, {}, 0, kMax, {}, {}, false, -1, 0.0},
        {"half rounds away from zero", {}, {}, {}, {}, 1.0, 1.125, false, 0, 0.13},
        {"smaller now", {}, {}, {}, {}, 2.5, 1.0, false, 0, -1.5},
        {"one size", {}, {}, {}, {}, 2.5, {}, false, 0, 0.0},
    };
    for (const auto& c : cases) {
        // Equal bodies leave the status as the only possible source of has_changes.
        auto p = bodies("same", "same");
        p.previous_status = c.previous_status;
        p.current_status = c.current_status;
        p.previous_time_ms = c.previous_time;
        p.current_time_ms = c.current_time;
        p.previous_size_kb = c.previous_size;
        p.current_size_kb = c.current_size;
        auto r = diff_responses(std::move(p));
        EXPECT_EQ(r.status_changed, c.status_changed) << c.name;
        EXPECT_EQ(r.has_changes, c.status_changed) << c.name;  // time and size alone change nothing
        EXPECT_EQ(r.time_diff_ms, c.time_diff) << c.name;
        EXPECT_EQ(r.size_diff_kb, c.size_diff) << c.name;
        // Both statuses come back as they were given, even when one is absent and so no change is
        // reported.
        EXPECT_EQ(r.previous_status, c.previous_status) << c.name;
        EXPECT_EQ(r.current_status, c.current_status) << c.name;
    }
}

TEST(ResponseDiff, ReplyForm) {
    auto p = bodies("a", "b");
    p.previous_status = 200;
    p.previous_size_kb = 1.0;
    p.current_size_kb = 1.0;
    // Comparing the whole text also fixes that an absent status is written as null and a zero size
    // difference as 0.0.
    EXPECT_EQ(json::to_string(diff_responses(std::move(p))),
              R"({"has_changes":true,"lines_added":1,"lines_removed":1,"lines_unchanged":0,"time_diff_ms":0,)"
              R"("size_diff_kb":0.0,"status_changed":false,"previous_status":200,"current_status":null,)"
              R"("diff_lines":[{"line_number":1,"change_type":"removed","content":"a"},)"
              R"({"line_number":1,"change_type":"added","content":"b"}]})");
}

}  // namespace
}  // namespace korvi::service::http_client_service
