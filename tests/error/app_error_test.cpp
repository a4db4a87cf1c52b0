/*
 * Pins down the outward forms of AppError: the HTTP status, the variant name, the JSON reply body,
 * and the display and debug texts. The bodies are compared as whole strings, so key order and
 * spacing are part of what is checked.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

using korvi::AppError;
namespace error = korvi::error;

TEST(AppErrorTest, EachVariantHasItsStatusAndName) {
    struct Case { AppError err; int status; const char* name; };
    // ValidationError and BadRequest share status 400, so a client can tell them apart just by the
    // "type" in the body. The message appears twice, inside "error" and at the top level.
    const Case cases[] = {
        {AppError::database("m"), 500, "DatabaseError"},
        {AppError::not_found("m"), 404, "NotFoundError"},
        {AppError::validation("m"), 400, "ValidationError"},
        {AppError::bad_request("m"), 400, "BadRequest"},
        {AppError::sync("m"), 502, "SyncError"},
        {AppError::internal("m"), 500, "InternalError"},
        {AppError::forbidden("m"), 403, "Forbidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error::status_code(c.err.kind()), c.status) << c.name;
        EXPECT_EQ(error::variant_name(c.err.kind()), c.name);
        EXPECT_EQ(error::response_body(c.err),
                  std::string(R"({"error":{"message":"m","type":")") + c.name + R"("},"message":"m"})");
    }
}

TEST(AppErrorTest, BodyEscapesTextAndNeverCarriesThePrefix) {
    auto e = AppError::validation("say \"hi\"\nnow é");
    EXPECT_EQ(error::response_body(e),
              R"({"error":{"message":"say \"hi\"\nnow é","type":"ValidationError"},"message":"say \"hi\"\nnow é"})");
    EXPECT_EQ(error::response_body(AppError::not_found("")),
              R"({"error":{"message":"","type":"NotFoundError"},"message":""})");
}

TEST(AppErrorTest, DisplayAndDebugForms) {
    // An empty message still keeps the prefix with its colon and space.
    EXPECT_EQ(error::fmt_display(AppError::not_found("")), "Not found: ");
    EXPECT_EQ(error::fmt_display(AppError::sync("down")), "Sync error: down");
    EXPECT_EQ(error::fmt_debug(AppError::database("pool timed out while waiting for an open connection")),
              "DatabaseError(\"pool timed out while waiting for an open connection\")");
    // The message is a"b\c, a line break and d; the quote, the backslash and the line break each
    // gain a backslash in the debug form.
    EXPECT_EQ(error::fmt_debug(AppError::internal("a\"b\\c\nd")), "InternalError(\"a\\\"b\\\\c\\nd\")");
}
