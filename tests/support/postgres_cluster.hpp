#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvi::test {

// One throwaway PostgreSQL cluster per test process: initdb into a temporary
// folder (as the postgres user when we run as root), a free loopback port,
// password login over TCP, stopped and removed when the process exits.
//
//   TEST(Foo, Bar) {
//       KORVI_REQUIRE_POSTGRES(pg);          // skips loudly only if no server binary
//       std::string url = pg.create_database();
//       ...
//   }
class PostgresCluster {
public:
    // Started on first call. Throws std::runtime_error when the server exists
    // but the cluster cannot be brought up (a real failure, never a skip).
    static PostgresCluster& instance();

    // Why the server cannot run here (no binaries), empty when it can.
    static std::string unavailable_reason();

    // postgres://postgres:<password>@127.0.0.1:<port>/postgres
    const std::string& admin_url() const { return admin_url_; }
    // The same server and login, another database name.
    std::string url_for(std::string_view database) const;
    // A new empty database with a unique name; returns its URL.
    std::string create_database();
    // Name of the database a URL from create_database() points at.
    static std::string database_name(std::string_view url);

    // Runs SQL as the superuser (blocking libpq: test setup only).
    void execute(std::string_view url, std::string_view sql) const;
    // First column of the first row of a query as text ("" when NULL or none).
    std::string query_value(std::string_view url, std::string_view sql) const;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster();

private:
    PostgresCluster();
    void stop() noexcept;

    std::string dir_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::string user_ = "postgres";
    std::string password_;
    std::string admin_url_;
    bool running_ = false;
};

// Stops server processes (backends) with SIGSTOP until destroyed, as a frozen
// server would be: the kernel still takes the bytes, nothing answers.
class FrozenProcesses {
public:
    explicit FrozenProcesses(std::vector<int> pids);
    ~FrozenProcesses();
    FrozenProcesses(const FrozenProcesses&) = delete;
    FrozenProcesses& operator=(const FrozenProcesses&) = delete;

private:
    std::vector<int> pids_;
};

}  // namespace korvi::test

// Binds `var` to the cluster, or skips the test (with a loud message) when no
// PostgreSQL server binary is installed. Fails the test if the server exists
// but does not start.
#define KORVI_REQUIRE_POSTGRES(var)                                                   \
    if (auto korvi_pg_reason = ::korvi::test::PostgresCluster::unavailable_reason(); \
        !korvi_pg_reason.empty()) {                                                   \
        GTEST_SKIP() << "\n*** POSTGRESQL TESTS SKIPPED: " << korvi_pg_reason << " ***\n"; \
    }                                                                                 \
    ::korvi::test::PostgresCluster& var = ::korvi::test::PostgresCluster::instance()
