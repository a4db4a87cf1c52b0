#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

// The fixture every suite relies on: a live server, a password login, and
// databases that do not see each other's tables.
TEST(PostgresClusterTest, GivesSeparateDatabasesOnOneServer) {
    KORVI_REQUIRE_POSTGRES(pg);
    EXPECT_NE(pg.port(), 5432);
    std::string a = pg.create_database();
    std::string b = pg.create_database();
    ASSERT_NE(a, b);
    pg.execute(a, "CREATE TABLE only_in_a (x int)");
    EXPECT_EQ(pg.query_value(a, "SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'"), "1");
    EXPECT_EQ(pg.query_value(b, "SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'"), "0");
    EXPECT_EQ(pg.query_value(a, "SELECT current_database()"), pg.database_name(a));
    EXPECT_EQ(pg.query_value(a, "SHOW listen_addresses"), "127.0.0.1");
    EXPECT_EQ(pg.query_value(a, "SHOW unix_socket_directories"), "") << "TCP on loopback only";
}
