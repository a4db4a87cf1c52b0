/*
 * Pins down which database values the row reader accepts for a C++ type and the exact text of its
 * failures, once for PostgreSQL rows and once for SQLite rows. Each test selects literals under
 * short column names and reads them back, so no tables are needed. Reads that must fail go through
 * database_failure, which checks the error kind and hands back the message for comparison. Both
 * databases refuse conversions between types, but they differ on flags and on NULL in required
 * columns.
 */
#include "db/row_reader.hpp"

#include "db/row_reader_sources.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace korvi::db;
using korvi::db::testing::database_failure;
using korvi::db::testing::PgScratch;
using korvi::db::testing::SqliteScratch;
using std::optional;
using std::string;

namespace {

// Both prefixes contain the column name, so queries checked against them must call their column v.
const string kMismatch = "error occurred while decoding column \"v\": mismatched types";
const string kNull = "error occurred while decoding column \"v\": unexpected null";

bool starts_with(const string& text, const string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(RowReaderPostgres, ValuesOfTheirDeclaredTypesRead) {
    KORVI_REQUIRE_POSTGRES(pg);
    PgScratch db(pg.admin_url());
    // The parentheses around -2147483648 are needed: a cast binds tighter than the minus sign, and
    // 2147483648 alone does not fit int4. NULL is cast so that the column has a definite type.
    auto rows = db.query(
        "SELECT 'a'::text AS t, 'é\"x'::varchar AS vc, 'ab'::char(3) AS bp, 'n'::name AS nm,"
        " true AS yes, false AS no, (-2147483648)::int4 AS i4, 9223372036854775807::int8 AS i8,"
        " 75::float8 AS f, 'NaN'::float8 AS nan, '-Infinity'::float8 AS ninf, 1.5e-7::float8 AS small,"
        " now()::text AS ts, NULL::varchar AS none");
    EXPECT_EQ(get<string>(rows, 0, "t"), "a");
    EXPECT_EQ(get<string>(rows, 0, "vc"), "é\"x");
    // char(3) pads "ab" with a blank to three characters, and the reader does not trim it.
    EXPECT_EQ(get<string>(rows, 0, "bp"), "ab ");
    EXPECT_EQ(get<string>(rows, 0, "nm"), "n");
    EXPECT_TRUE(get<bool>(rows, 0, "yes"));
    EXPECT_FALSE(get<optional<bool>>(rows, 0, "no").value());
    EXPECT_EQ(get<std::int32_t>(rows, 0, "i4"), std::numeric_limits<std::int32_t>::min());
    // An optional equals a plain value only when it holds one, so this also proves that the column
    // was not read as absent.
    EXPECT_EQ(get<optional<std::int64_t>>(rows, 0, "i8"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(get<double>(rows, 0, "f"), 75.0);
    // NaN is unequal to itself, so EXPECT_EQ could not be used.
    EXPECT_TRUE(std::isnan(get<double>(rows, 0, "nan")));
    EXPECT_EQ(get<double>(rows, 0, "ninf"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(get<double>(rows, 0, "small"), 1.5e-7);
    EXPECT_FALSE(get<string>(rows, 0, "ts").empty());
    EXPECT_EQ(get<optional<string>>(rows, 0, "none"), std::nullopt);
    // The typed zero selects the column by position instead of by name.
    EXPECT_EQ(get<string>(rows, 0, std::size_t{0}), "a");
}

TEST(RowReaderPostgres, OtherTypesAreNotConverted) {
    KORVI_REQUIRE_POSTGRES(pg);
    PgScratch db(pg.admin_url());
    struct Case { const char* select; std::function<void(const PgRows&)> read; };
    // Even conversions that lose nothing are refused, such as int4 into a 64-bit integer or float4
    // into a double, so a query has to cast to the exact type. Wrapping the target in optional
    // allows NULL but does not loosen the type check.
    const Case cases[] = {
        {"now() AS v", [](const PgRows& r) { get<string>(r, 0, "v"); }},           // timestamp without ::text
        {"1::int4 AS v", [](const PgRows& r) { get<string>(r, 0, "v"); }},         // integer id
        {"1::int4 AS v", [](const PgRows& r) { get<bool>(r, 0, "v"); }},           // integer flag
        {"1::int4 AS v", [](const PgRows& r) { get<optional<std::int64_t>>(r, 0, "v"); }},  // time_ms uncast
        {"1::int8 AS v", [](const PgRows& r) { get<optional<std::int32_t>>(r, 0, "v"); }},
        {"1::int2 AS v", [](const PgRows& r) { get<optional<std::int32_t>>(r, 0, "v"); }},
        {"1.5::numeric AS v", [](const PgRows& r) { get<optional<double>>(r, 0, "v"); }},
        {"1.5::float4 AS v", [](const PgRows& r) { get<optional<double>>(r, 0, "v"); }},
        {"'{}'::jsonb AS v", [](const PgRows& r) { get<string>(r, 0, "v"); }},
        {"'t'::text AS v", [](const PgRows& r) { get<bool>(r, 0, "v"); }},
    };
    for (const auto& c : cases) {
        auto rows = db.query(string("SELECT ") + c.select);
        // If the read succeeds, the helper records a failure and returns an empty string, so the
        // prefix check below fails as well and names the SELECT.
        auto text = database_failure([&] { c.read(rows); });
        EXPECT_TRUE(starts_with(text, kMismatch)) << c.select << ": " << text;
    }
    auto rows = db.query("SELECT now() AS v");
    // now() has a time zone, and the message must name that SQL type so that the missing ::text
    // cast is easy to find.
    EXPECT_NE(database_failure([&] { get<string>(rows, 0, "v"); }).find("TIMESTAMPTZ"), string::npos);
}

TEST(RowReaderPostgres, NullAndMissingColumns) {
    KORVI_REQUIRE_POSTGRES(pg);
    PgScratch db(pg.admin_url());
    // The quotes keep ID in upper case; PostgreSQL would otherwise fold the name to id, and the
    // lookups by exact name would prove nothing.
    auto rows = db.query("SELECT NULL::text AS v, NULL::int4 AS n, 'x'::text AS \"ID\", 7::int4 AS w");
    // A required column refuses NULL on PostgreSQL, also where SQLite would give the empty value.
    EXPECT_TRUE(starts_with(database_failure([&] { get<string>(rows, 0, "v"); }), kNull));
    // Only the SQLite reader turns NULL into an empty value; here get_or_empty is as strict as
    // get.
    EXPECT_TRUE(starts_with(database_failure([&] { get_or_empty<string>(rows, 0, "v"); }), kNull));
    // NULL is checked before the type: an absent value of any type reads as absent.
    EXPECT_EQ(get<optional<string>>(rows, 0, "n"), std::nullopt);
    // Names are exact: "ID" is not "id".
    EXPECT_EQ(database_failure([&] { get<string>(rows, 0, "id"); }), "no column found for name: id");
    // A missing column gives nullopt instead of the "no column found" failure that get reports for
    // the same name.
    EXPECT_EQ(get_if_present<optional<string>>(rows, 0, "id"), std::nullopt);
    EXPECT_EQ(get_if_present<optional<string>>(rows, 0, "ID"), "x");
    // A column that may be missing still fails when it is there with the wrong type.
    EXPECT_EQ(database_failure([&] { get_if_present<optional<string>>(rows, 0, "w"); }),
              "error occurred while decoding column \"w\": mismatched types; "
              "a text field cannot read a value of SQL type INT4");
}

TEST(RowReaderSqlite, StorageClassDecides) {
    SqliteScratch db;
    // The numbers sit at the edges of the 32-bit range: 2147483647 is the largest value that fits
    // and -2147483649 is one below the smallest. The cast relabels the bytes 61 ff as text without
    // checking them, and ff can never occur in UTF-8.
    auto rows = db.query(
        "SELECT 'a' AS t, 2 AS two, 0 AS zero, -1 AS neg, 2147483647 AS i32max, 5000000000 AS big,"
        " -2147483649 AS below, 3.0 AS real, NULL AS none, x'00' AS blob, 'abc' AS word,"
        " CAST(x'61ff' AS TEXT) AS bad_utf8");
    EXPECT_EQ(get<string>(rows, 0, "t"), "a");
    // A flag is any integer, and everything except 0 is true, so 2 and -1 both count. PostgreSQL
    // rows need a real boolean instead.
    EXPECT_TRUE(get<bool>(rows, 0, "two"));
    EXPECT_FALSE(get<bool>(rows, 0, "zero"));
    EXPECT_TRUE(get<bool>(rows, 0, "neg"));
    EXPECT_EQ(get<optional<std::int32_t>>(rows, 0, "i32max"), 2147483647);
    EXPECT_EQ(get<optional<std::int64_t>>(rows, 0, "big"), 5000000000);
    EXPECT_EQ(get<optional<double>>(rows, 0, "real"), 3.0);
    EXPECT_EQ(get<optional<std::int32_t>>(rows, 0, "none"), std::nullopt);

    // A 64-bit value that does not fit must fail rather than be cut off: keeping only the low 32
    // bits would turn 5000000000 into 705032704 and -2147483649 into 2147483647.
    EXPECT_TRUE(starts_with(database_failure([&] { get<optional<std::int32_t>>(rows, 0, "big"); }),
                            "error occurred while decoding column \"big\": "));
    EXPECT_TRUE(starts_with(database_failure([&] { get<optional<std::int32_t>>(rows, 0, "below"); }),
                            "error occurred while decoding column \"below\": "));

    struct Case { const char* column; std::function<void(const SqliteRows&, const char*)> read; };
    // The storage class has to match in both directions: 3.0 is not read as an integer although it
    // is whole, and the integer 2 is not read as a double.
    const Case mismatches[] = {
        {"word", [](const SqliteRows& r, const char* c) { get<bool>(r, 0, c); }},  // a flag holding text
        {"two", [](const SqliteRows& r, const char* c) { get<string>(r, 0, c); }},
        {"blob", [](const SqliteRows& r, const char* c) { get<string>(r, 0, c); }},
        {"real", [](const SqliteRows& r, const char* c) { get<bool>(r, 0, c); }},
        {"real", [](const SqliteRows& r, const char* c) { get<optional<std::int64_t>>(r, 0, c); }},
        {"two", [](const SqliteRows& r, const char* c) { get<optional<double>>(r, 0, c); }},
    };
    for (const auto& c : mismatches) {
        auto text = database_failure([&] { c.read(rows, c.column); });
        // The column differs from case to case here, so the expected prefix is built from its name
        // instead of using kMismatch.
        EXPECT_TRUE(starts_with(text, string("error occurred while decoding column \"") + c.column +
                                          "\": mismatched types"))
            << text;
    }
    // Text goes into JSON as it is: bytes that are not UTF-8 do not read.
    EXPECT_EQ(database_failure([&] { get<optional<string>>(rows, 0, "bad_utf8"); }),
              "error occurred while decoding column \"bad_utf8\": invalid UTF-8 in a text value");
    // Compares the whole message, including the part that names the target field and the stored
    // type, which the prefix checks above leave open.
    EXPECT_EQ(database_failure([&] { get<bool>(rows, 0, "word"); }),
              "error occurred while decoding column \"word\": mismatched types; "
              "a flag field cannot read a value of SQL type TEXT");
}

TEST(RowReaderSqlite, NullIntoRequiredFieldsAndMissingColumns) {
    SqliteScratch db;
    auto rows = db.query("SELECT NULL AS v, 1 AS w");
    EXPECT_TRUE(starts_with(database_failure([&] { get<string>(rows, 0, "v"); }), kNull));
    EXPECT_TRUE(starts_with(database_failure([&] { get<std::int64_t>(rows, 0, "v"); }), kNull));
    // SQLite rows may hold NULL where a value is required, and get_or_empty then gives the type's
    // empty value: "" for a string, false for a flag.
    EXPECT_EQ(get_or_empty<string>(rows, 0, "v"), "");
    EXPECT_FALSE(get_or_empty<bool>(rows, 0, "v"));
    EXPECT_EQ(database_failure([&] { get<string>(rows, 0, "x"); }), "no column found for name: x");
    // The empty value stands in for NULL only; a column absent from the result is still an error.
    EXPECT_EQ(database_failure([&] { get_or_empty<string>(rows, 0, "x"); }), "no column found for name: x");
    EXPECT_EQ(get_if_present<optional<string>>(rows, 0, "x"), std::nullopt);
    // get_if_present forgives absence and nothing else: w is there and holds the integer 1, so
    // reading it as text fails.
    EXPECT_TRUE(starts_with(database_failure([&] { get_if_present<optional<string>>(rows, 0, "w"); }),
                            "error occurred while decoding column \"w\": mismatched types"));
}
