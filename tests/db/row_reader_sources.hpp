#pragma once

// Real result rows for the row reader tests, read synchronously: a private
// in-memory SQLite database and a connection to the test PostgreSQL cluster.

#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "db/sqlite_schema.hpp"
#include "error/app_error.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvi::db::testing {

class SqliteScratch {
public:
    SqliteScratch() {
        sqlite3* db = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
        connection_ = std::make_unique<SqliteConnection>(db);
    }
    void exec(std::string_view sql) { connection_->execute_batch(sql); }
    SqliteRows query(std::string_view sql) { return connection_->query(sql); }

private:
    std::unique_ptr<SqliteConnection> connection_;
};

class PgScratch {
public:
    explicit PgScratch(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw std::runtime_error("test connection failed: " + msg);
        }
    }
    ~PgScratch() { PQfinish(conn_); }
    PgScratch(const PgScratch&) = delete;
    PgScratch& operator=(const PgScratch&) = delete;

    void exec(std::string_view sql) { query(sql); }
    // Text-format results, as the pool gets them.
    PgRows query(std::string_view sql) {
        PGresult* r = PQexec(conn_, std::string(sql).c_str());
        auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::string msg = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error("test SQL failed: " + msg);
        }
        return PgRows(r);
    }

private:
    PGconn* conn_;
};

// A new in-memory primary database with its schema, as the server opens it.
inline boost::asio::awaitable<SqlitePool> open_primary_with_schema() {
    auto pool = co_await open_sqlite_pool(sqlite_options_from_url("sqlite::memory:"));
    co_await apply_sqlite_schema(pool);
    co_return pool;
}

// The database-layer text that f fails with (and that it fails as a DatabaseError).
inline std::string database_failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
        return e.message();
    }
    ADD_FAILURE() << "expected a database failure";
    return {};
}

}  // namespace korvi::db::testing
