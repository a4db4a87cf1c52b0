/*
 * The readers at the end settle on a column number and name, then call read, which strips any
 * optional from the field type and picks the engine's read_value overload by the type of the rows.
 * An overload returns the empty optional for a null and otherwise a value or an exception, so type
 * rules stay in the overloads and the meaning of a null is decided in read. The templates are
 * defined here and not in the header, so other sources can link only against the combinations
 * instantiated at the bottom.
 */
#include "db/row_reader.hpp"

#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "error/app_error.hpp"
#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace korvi::db {
namespace {

// Splits a field type into the value to parse and whether a null may be stored; the specialization
// below peels one level of optional.
template <class T>
struct FieldOf {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct FieldOf<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

// The last branch takes whatever is left, which is double among the instantiated types. A further
// field type would be reported as a float until it gets its own branch.
template <class V>
constexpr std::string_view field_kind() {
    if constexpr (std::is_same_v<V, std::string>) return "text";
    else if constexpr (std::is_same_v<V, bool>) return "flag";
    else if constexpr (std::is_same_v<V, std::int32_t>) return "32-bit integer";
    else if constexpr (std::is_same_v<V, std::int64_t>) return "64-bit integer";
    else return "64-bit float";
}

[[noreturn]] void fail_missing(std::string_view name) {
    throw AppError::from_database_error("no column found for name: " + std::string(name));
}

// Being noreturn, it can end a value-returning function: pg_parse lets its unsuccessful branches
// fall through to a call of this.
[[noreturn]] void fail_decode(std::string_view name, std::string_view reason) {
    std::string text = "error occurred while decoding column \"";
    text += name;
    text += "\": ";
    text += reason;
    throw AppError::from_database_error(std::move(text));
}

// Reading an int64 field from an INT4 column, for example, gives the reason "mismatched types; a
// 64-bit integer field cannot read a value of SQL type INT4".
template <class V>
[[noreturn]] void fail_mismatch(std::string_view name, std::string_view sql_type) {
    std::string reason = "mismatched types; a ";
    reason += field_kind<V>();
    reason += " field cannot read a value of SQL type ";
    reason += sql_type;
    fail_decode(name, reason);
}

// ---- PostgreSQL: the declared type of the result column, values in text form.

std::string pg_type_name(unsigned oid) {
    // These names only feed the mismatch message. Acceptance is decided by number in pg_accepts,
    // so a new case here does not make a type readable.
    switch (oid) {
        case 16: return "BOOL";
        case 17: return "BYTEA";
        case 18: return "\"CHAR\"";
        case 19: return "NAME";
        case 20: return "INT8";
        case 21: return "INT2";
        case 23: return "INT4";
        case 25: return "TEXT";
        case 114: return "JSON";
        case 700: return "FLOAT4";
        case 701: return "FLOAT8";
        case 705: return "UNKNOWN";
        case 1042: return "BPCHAR";
        case 1043: return "VARCHAR";
        case 1082: return "DATE";
        case 1083: return "TIME";
        case 1114: return "TIMESTAMP";
        case 1184: return "TIMESTAMPTZ";
        case 1700: return "NUMERIC";
        case 2950: return "UUID";
        case 3802: return "JSONB";
        // Worded to continue the message: an unlisted oid 9999 reads "a value of SQL type with
        // type oid 9999".
        default: return "with type oid " + std::to_string(oid);
    }
}

// Matches the oid exactly, without widening: an INT4 column holding 7 is refused for an int64
// field although the number would fit. The SQL cast and the C++ field type therefore have to
// change together.
template <class V>
bool pg_accepts(unsigned oid) {
    if constexpr (std::is_same_v<V, std::string>) {
        return oid == 25 || oid == 1043 || oid == 1042 || oid == 19 || oid == 18 || oid == 705;
    } else if constexpr (std::is_same_v<V, bool>) {
        return oid == 16;
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        return oid == 23;
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        return oid == 20;
    } else {
        return oid == 701;
    }
}

// Texts go into JSON replies as they are, so they must be UTF-8.
std::string checked_text(std::string_view text, std::string_view name) {
    if (!json::valid_utf8(text)) fail_decode(name, "invalid UTF-8 in a text value");
    return std::string(text);
}

template <class V>
V pg_parse(std::string_view text, std::string_view name) {
    if constexpr (std::is_same_v<V, std::string>) {
        return checked_text(text, name);
    } else if constexpr (std::is_same_v<V, bool>) {
        // Only these one-letter forms count as flags; other text, "true" included, drops to the
        // failure at the end.
        if (text == "t") return true;
        if (text == "f") return false;
    } else {
        V v{};
        // from_chars succeeds on a valid prefix, so "12x" would give 12 with the pointer left at
        // "x". Comparing the pointer with the end rejects that, and the error code rejects empty
        // text and numbers too large for V.
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
    }
    fail_decode(name, "invalid " + std::string(field_kind<V>()) + " text \"" + std::string(text) + "\"");
}

template <class V>
std::optional<V> read_value(const PgRows& rows, std::size_t row, std::size_t col, std::string_view name) {
    // Nulls are handled before the type check, so a null in a column of an unsuitable type still
    // yields the empty optional and the mismatch shows only on a row with a value.
    if (rows.is_null(row, col)) return std::nullopt;
    unsigned oid = rows.type_oid(col);
    if (!pg_accepts<V>(oid)) fail_mismatch<V>(name, pg_type_name(oid));
    return pg_parse<V>(rows.text(row, col), name);
}

// ---- SQLite: the storage class of the value itself.

std::string_view sqlite_class_name(const SqliteValue& v) {
    // Indexed by the variant's active alternative, so the order here must follow the order of the
    // alternatives in SqliteValue.
    static constexpr std::string_view names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
    return names[v.index()];
}

template <class V>
std::optional<V> read_value(const SqliteRows& rows, std::size_t row, std::size_t col, std::string_view name) {
    const SqliteValue& value = rows.at(row, col);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    // Each branch returns only if the value holds the wanted alternative; otherwise control
    // reaches the mismatch at the end. An INTEGER 3 is thus refused for a double field, not
    // converted.
    if constexpr (std::is_same_v<V, std::string>) {
        if (auto* s = std::get_if<std::string>(&value)) return checked_text(*s, name);
    } else if constexpr (std::is_same_v<V, double>) {
        if (auto* d = std::get_if<double>(&value)) return *d;
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        if constexpr (std::is_same_v<V, bool>) {
            return *i != 0;
        } else if constexpr (std::is_same_v<V, std::int32_t>) {
            // Checked before the narrowing cast, which would otherwise turn 2147483648 into
            // -2147483648 without an error.
            if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
                fail_decode(name, "integer " + std::to_string(*i) + " is out of range for a 32-bit field");
            }
            return static_cast<std::int32_t>(*i);
        } else {
            return *i;
        }
    }
    fail_mismatch<V>(name, sqlite_class_name(value));
}

// ---- Both engines.

enum class OnNull { refuse, sqlite_empty };

template <class T, class Rows>
T read(const Rows& rows, std::size_t row, std::size_t col, std::string_view name, OnNull on_null) {
    using V = typename FieldOf<T>::type;
    std::optional<V> v = read_value<V>(rows, row, col, name);
    if constexpr (FieldOf<T>::optional) {
        // An optional field takes the null as it is, so on_null has no effect on it.
        return v;
    } else {
        if (v) return std::move(*v);
        // Applies only when both the caller and the engine allow it; V{} is also 0 for the number
        // types. PgRows falls through to the error.
        if (on_null == OnNull::sqlite_empty && std::is_same_v<Rows, SqliteRows>) return V{};
        fail_decode(name, "unexpected null; the field is not optional");
    }
}

template <class Rows>
std::size_t column_or_fail(const Rows& rows, std::string_view name) {
    auto col = rows.column_index(name);
    if (!col) fail_missing(name);
    return *col;
}

}  // namespace

template <class T, ResultRows Rows>
T get(const Rows& rows, std::size_t row, std::string_view name) {
    return read<T>(rows, row, column_or_fail(rows, name), name, OnNull::refuse);
}

template <class T, ResultRows Rows>
T get(const Rows& rows, std::size_t row, std::size_t col) {
    // The name is looked up only so that a decoding error can quote it; the value is found by
    // number.
    return read<T>(rows, row, col, rows.columns().at(col), OnNull::refuse);
}

template <class T, ResultRows Rows>
T get_or_empty(const Rows& rows, std::size_t row, std::string_view name) {
    return read<T>(rows, row, column_or_fail(rows, name), name, OnNull::sqlite_empty);
}

template <class T, ResultRows Rows>
T get_if_present(const Rows& rows, std::size_t row, std::string_view name) {
    // With an optional T, the T{} below is empty. A missing column and a null one therefore look
    // the same to the caller.
    static_assert(FieldOf<T>::optional, "a column that may be missing reads into an optional");
    auto col = rows.column_index(name);
    return col ? read<T>(rows, row, *col, name, OnNull::refuse) : T{};
}

#define KORVI_ROW_READER_INSTANTIATE(T, Rows)                                       \
    template T get<T, Rows>(const Rows&, std::size_t, std::string_view);            \
    template T get<T, Rows>(const Rows&, std::size_t, std::size_t);                 \
    template T get_or_empty<T, Rows>(const Rows&, std::size_t, std::string_view);
// get_if_present is instantiated for the optional form alone, outside the shared macro, because
// its static_assert would stop the build for a bare T.
#define KORVI_ROW_READER_INSTANTIATE_FIELD(T)                                        \
    KORVI_ROW_READER_INSTANTIATE(T, PgRows)                                          \
    KORVI_ROW_READER_INSTANTIATE(T, SqliteRows)                                      \
    KORVI_ROW_READER_INSTANTIATE(std::optional<T>, PgRows)                           \
    KORVI_ROW_READER_INSTANTIATE(std::optional<T>, SqliteRows)                       \
    template std::optional<T> get_if_present<std::optional<T>, PgRows>(const PgRows&, std::size_t, std::string_view); \
    template std::optional<T> get_if_present<std::optional<T>, SqliteRows>(const SqliteRows&, std::size_t, std::string_view);

// A new field type needs a line here and its own branches in field_kind and pg_accepts, whose
// final else would otherwise treat it as a double.
KORVI_ROW_READER_INSTANTIATE_FIELD(std::string)
KORVI_ROW_READER_INSTANTIATE_FIELD(bool)
KORVI_ROW_READER_INSTANTIATE_FIELD(std::int32_t)
KORVI_ROW_READER_INSTANTIATE_FIELD(std::int64_t)
KORVI_ROW_READER_INSTANTIATE_FIELD(double)

#undef KORVI_ROW_READER_INSTANTIATE_FIELD
#undef KORVI_ROW_READER_INSTANTIATE

}  // namespace korvi::db
