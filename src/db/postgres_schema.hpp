#pragma once

#include "db/postgres_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace korvi::db {

// The cloud schema script: 13 tables and their 16 indexes, one ";" per
// statement and nowhere else, "--" comment lines.
extern const std::string_view POSTGRES_CLOUD_SCHEMA;

// The next line of `text` at or after `*pos` whose trimmed form does not begin
// with "--", without its "\n" (and a "\r" before it); advances `*pos`.
std::optional<std::string_view> next_non_comment_line(std::string_view text, std::size_t* pos);
// Every such line, in order, as slices of `text`.
std::vector<std::string_view> collect_non_comment_lines(std::string_view text);

// The statements of the script, comment lines removed, empty pieces skipped.
std::vector<std::string> postgres_schema_statements();

// Runs the script statement by statement, then the follow-ups that upgrade
// databases made by earlier versions. Every statement's failure is dropped,
// so this always completes.
boost::asio::awaitable<void> init_postgres_schema(const PgPool& pool);

}  // namespace korvi::db
