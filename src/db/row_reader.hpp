#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

// The one way a result column becomes a C++ value, per engine.
//
// Field types: std::string (text), bool (flag), std::int32_t, std::int64_t,
// double, and std::optional of each (NULL gives the empty optional).
//
// PostgreSQL checks the column's declared type: text reads text, varchar,
// char, name and unknown; bool reads boolean; int32 only integer (4 bytes);
// int64 only bigint; double only double precision. A timestamp never reads as
// text: statements cast it ("created_at::text as created_at").
// SQLite checks the storage class of the value itself: text reads TEXT, flags
// and integers read INTEGER (a flag is true when non-zero; int32 refuses values
// outside 32 bits), double reads REAL.
//
// Every failure is thrown as AppError::from_database_error with the texts
// "no column found for name: <name>" or
// "error occurred while decoding column \"<name>\": <reason>".
namespace korvi::db {

class PgRows;
class SqliteRows;

// A result of either engine.
template <class Rows>
concept ResultRows = std::same_as<Rows, PgRows> || std::same_as<Rows, SqliteRows>;

// Reads column `name` of row `row`. NULL into a non-optional T fails.
template <class T, ResultRows Rows>
T get(const Rows& rows, std::size_t row, std::string_view name);

// Reads column number `col`: for statements whose columns have no useful name
// (a bare COUNT(*)).
template <class T, ResultRows Rows>
T get(const Rows& rows, std::size_t row, std::size_t col);

// Like get, except that on SQLite a NULL into a non-optional T gives T{}
// (empty text, false). PostgreSQL refuses the NULL as get does. The collection,
// history, environment and account rows read their required columns this way.
template <class T, ResultRows Rows>
T get_or_empty(const Rows& rows, std::size_t row, std::string_view name);

// For a column that some statements leave out: T is a std::optional, empty when
// the result has no column of that name. A column that is there is read as get.
template <class T, ResultRows Rows>
T get_if_present(const Rows& rows, std::size_t row, std::string_view name);

}  // namespace korvi::db
