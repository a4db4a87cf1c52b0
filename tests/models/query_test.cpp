/*
 * Feeds raw query strings to the deserialize functions of the query models and compares either the
 * fault text or the decoded fields. One test settles what is refused and in which words; the
 * others settle what is accepted: integer forms, empty values and form encoding. A result is
 * tested as a boolean first, since fault() belongs to a failed decode and the fields behind -> to
 * a good one.
 */
#include "models/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvi::models {
namespace {

TEST(QueryDecode, FaultTexts) {
    struct Case {
        std::string query;
        std::string text;
    };
    // Pairs are taken left to right, and a missing field is noticed only at the end. A repeated
    // key is refused before its value is parsed, so limit=1&limit=x reports the duplicate and not
    // the bad digit.
    const Case history[] = {
        {"", "missing field `user_id`"},
        {"limit=5", "missing field `user_id`"},
        {"user_id=u&limit=abc", "limit: invalid digit found in string"},
        {"limit=x", "limit: invalid digit found in string"},  // met before the missing user_id
        {"user_id=u&limit=", "limit: cannot parse integer from empty string"},
        {"user_id=u&limit", "limit: cannot parse integer from empty string"},
        {"user_id=u&limit=5x", "limit: invalid digit found in string"},
        {"user_id=u&limit=1.0", "limit: invalid digit found in string"},
        {"user_id=u&limit=1e3", "limit: invalid digit found in string"},
        {"user_id=u&limit=-", "limit: invalid digit found in string"},
        {"user_id=u&limit=+-1", "limit: invalid digit found in string"},
        {"user_id=u&limit=+25", "limit: invalid digit found in string"},  // '+' is a space
        {"user_id=u&limit=9223372036854775808", "limit: number too large to fit in target type"},
        {"user_id=u&limit=-9223372036854775809", "limit: number too small to fit in target type"},
        {"user_id=a&user_id=a", "duplicate field `user_id`"},
        {"user_id=a&limit=1&limit=x", "duplicate field `limit`"},
    };
    for (const auto& c : history) {
        auto d = HistoryQuery::deserialize(c.query);
        ASSERT_FALSE(d) << c.query;
        EXPECT_EQ(d.fault().text(), c.text) << c.query;
        EXPECT_FALSE(d.fault().has_position);
    }
    EXPECT_EQ(CollectionQuery::deserialize("").fault().text(), "missing field `env_id`");
    EXPECT_EQ(CollectionQuery::deserialize("env_id=e&env_id=e").fault().text(), "duplicate field `env_id`");
}

TEST(QueryDecode, IntegersInRange) {
    struct Case {
        std::string limit;
        std::int64_t value;
    };
    // %2B25 decodes to +25, a sign the parser takes, while a bare +25 becomes a space and 25 and
    // is refused above. The last two values are the exact ends of the 64-bit range.
    const Case cases[] = {
        {"%2B25", 25}, {"007", 7}, {"-3", -3}, {"0", 0}, {"-0", 0},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) {
        auto d = SyncLogQuery::deserialize("limit=" + c.limit);
        ASSERT_TRUE(d) << c.limit << ": " << d.fault().text();
        EXPECT_EQ(d->limit, c.value) << c.limit;
    }
    auto none = SyncLogQuery::deserialize("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->limit);
    EXPECT_FALSE(none->user_id);
}

TEST(QueryDecode, PresentKeysAlwaysGiveAValue) {
    // A key without = counts as present with empty text, and the empty pieces between & signs are
    // skipped.
    for (const char* q : {"env_id=", "env_id", "&&env_id&", "env_id=&user_id="}) {
        auto d = CollectionQuery::deserialize(q);
        ASSERT_TRUE(d) << q;
        EXPECT_EQ(d->env_id, "") << q;
    }
    auto both = CollectionQuery::deserialize("env_id=&user_id=");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->user_id, "");
    EXPECT_FALSE(both->workspace_id);
}

TEST(QueryDecode, NamesAndValuesAreFormDecoded) {
    // Only the first = splits a pair, so env_id keeps x=y. User_id is a different key and is
    // passed over, and the broken escapes %zz and %4 stay as typed.
    auto d = CollectionQuery::deserialize("user%5Fid=a+b%20c%3D&env_id=x=y&User_id=ignored&workspace_id=%zz%4");
    ASSERT_TRUE(d) << d.fault().text();
    EXPECT_EQ(d->user_id, "a b c=");
    EXPECT_EQ(d->env_id, "x=y");
    EXPECT_EQ(d->workspace_id, "%zz%4");

    auto invites = InviteListQuery::deserialize("EMAIL=x&email=%C3%A9");
    ASSERT_TRUE(invites);
    EXPECT_EQ(invites->email, "\xc3\xa9");
    EXPECT_FALSE(invites->user_id);

    // Bytes that are not UTF-8 become U+FFFD, one per maximal bad run.
    auto lossy = WorkspaceListQuery::deserialize("user_id=%FF");
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->user_id, "\xef\xbf\xbd");
    auto truncated = UserIdQuery::deserialize("user_id=a%E2%82b%F0%9F%98");
    ASSERT_TRUE(truncated);
    // The literal is split because \xbd followed directly by b would be read as one longer hex
    // escape.
    EXPECT_EQ(truncated->user_id, "a\xef\xbf\xbd" "b\xef\xbf\xbd");

    auto env = EnvironmentListQuery::deserialize("workspace_id=w&user_id=u");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->workspace_id, "w");
    EXPECT_EQ(env->user_id, "u");
}

}  // namespace
}  // namespace korvi::models
