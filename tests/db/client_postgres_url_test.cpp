// What a client may hand to the cloud-database connection: checked without any
// network traffic.
#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvi::db {
namespace {

struct Refusal {
    AppError::Kind kind;
    std::string message;
};

std::optional<Refusal> refusal_of(const std::string& url) {
    try {
        check_client_postgres_url(url);
    } catch (const AppError& e) {
        return Refusal{e.kind(), e.message()};
    }
    return std::nullopt;
}

TEST(ClientPostgresUrl, TcpHostsAndLoginParametersOnly) {
    using Kind = AppError::Kind;
    struct Case {
        std::string url;
        std::optional<Kind> refused;  // nullopt: accepted
        std::string names;            // a part the refusal names
    };
    const std::string base = "postgres://u:s3cretpw@127.0.0.1:5432/db";
    const Case cases[] = {
        {base, std::nullopt, ""},
        {"postgresql://u@localhost/db?sslmode=require&connect_timeout=5&application_name=korvi&password=s3cretpw",
         std::nullopt, ""},
        {"postgres://u:s3cretpw@db1.test:5432,db2.test:5433/db", std::nullopt, ""},
        {"postgres://u:s3cretpw@[::1]:5432/db", std::nullopt, ""},
        {"postgres:///db?host=127.0.0.1&user=u&password=s3cretpw", std::nullopt, ""},
        // Parameters that read the server's files or change server options.
        {base + "?sslkey=/etc/ssl/private/server.key", Kind::BadRequest, "sslkey"},
        {base + "?sslcert=/tmp/c.pem", Kind::BadRequest, "sslcert"},
        {base + "?sslrootcert=/tmp/ca.pem", Kind::BadRequest, "sslrootcert"},
        {base + "?sslcrl=/tmp/crl.pem", Kind::BadRequest, "sslcrl"},
        {base + "?passfile=/root/.pgpass", Kind::BadRequest, "passfile"},
        {base + "?service=prod", Kind::BadRequest, "service"},
        {base + "?options=-c%20log_statement%3Dall", Kind::BadRequest, "options"},
        {base + "?requirepeer=postgres", Kind::BadRequest, "requirepeer"},
        {base + "?hostaddr=127.0.0.1", Kind::BadRequest, "hostaddr"},
        {base + "?gssencmode=prefer", Kind::BadRequest, "gssencmode"},
        {"postgres://u@127.0.0.1/db?password=s3cretpw&sslkey=%2Fk", Kind::BadRequest, "sslkey"},
        // Unix sockets, in every spelling libpq decodes.
        {"postgres://u:s3cretpw@/db", Kind::BadRequest, "host"},
        {"postgres://u:s3cretpw@%2Fvar%2Frun%2Fpostgresql/db", Kind::BadRequest, "host"},
        {"postgres:///db?host=/tmp&password=s3cretpw", Kind::BadRequest, "host"},
        {"postgres:///db?host=%2Ftmp", Kind::BadRequest, "host"},
        {"postgres:///db?host=@abstract", Kind::BadRequest, "host"},
        {"postgres:///db?host=", Kind::BadRequest, "host"},
        {"postgres://u:s3cretpw@127.0.0.1,%2Ftmp/db", Kind::BadRequest, "host"},
        {"postgres://u:s3cretpw@127.0.0.1:5432,:5433/db", Kind::BadRequest, "host"},
        {base + "?host=%2Ftmp", Kind::BadRequest, "host"},
        // Not a URL at all.
        {"host=127.0.0.1 dbname=db password=s3cretpw", Kind::BadRequest, "postgres://"},
        {"", Kind::BadRequest, "postgres://"},
        {"mysql://u:s3cretpw@127.0.0.1/db", Kind::BadRequest, "postgres://"},
        {"postgres://u:s3cret pw@127.0.0.1/db", Kind::BadRequest, "blank"},
        // What libpq itself cannot read, or would refuse only once it connects.
        {base + "?bogus=1", Kind::BadRequest, "invalid connection URL: invalid URI query parameter"},
        {"postgres://u:s3cret%zzpw@127.0.0.1/db", Kind::BadRequest, "invalid connection URL"},
        {base + "?sslkey", Kind::BadRequest, "missing key/value separator"},
        {"postgres://u:s3cretpw@127.0.0.1:65536/db", Kind::BadRequest, "port"},
        {"postgres://u:s3cretpw@127.0.0.1:0/db", Kind::BadRequest, "port"},
        {"postgres:///db?host=127.0.0.1&port=%2Ftmp", Kind::BadRequest, "port"},
        {base + "?sslmode=verify_full", Kind::BadRequest, "sslmode"},
        {"postgres://u:s3cretpw@127.0.0.1:65535/db?sslmode=verify-full", std::nullopt, ""},
        {"postgres://u:s3cretpw@a.test:1,b.test/db", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto refusal = refusal_of(c.url);
        if (!c.refused) {
            EXPECT_FALSE(refusal) << c.url << ": " << refusal->message;
            continue;
        }
        ASSERT_TRUE(refusal) << c.url;
        EXPECT_EQ(refusal->kind, *c.refused) << c.url << ": " << refusal->message;
        EXPECT_NE(refusal->message.find(c.names), std::string::npos) << c.url << ": " << refusal->message;
        EXPECT_EQ(refusal->message.find("s3cret"), std::string::npos) << c.url << ": " << refusal->message;
        // A keyword is named, never its value.
        EXPECT_EQ(refusal->message.find("/tmp"), std::string::npos) << c.url << ": " << refusal->message;
    }
}

}  // namespace
}  // namespace korvi::db
