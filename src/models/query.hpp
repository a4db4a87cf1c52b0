#pragma once

#include "models/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Query strings of the list and delete routes. A key that is present always
// gives a value, the empty text included; only an absent key leaves an
// optional field empty. Fallbacks such as a row limit are the routes' own.
namespace korvi::models {

struct CollectionQuery {
    std::string env_id;
    std::optional<std::string> user_id;
    std::optional<std::string> workspace_id;

    static const Record& record();
    static Decoded<CollectionQuery> deserialize(std::string_view query);
};

struct SyncLogQuery {
    std::optional<std::string> user_id;
    std::optional<std::int64_t> limit;

    static const Record& record();
    static Decoded<SyncLogQuery> deserialize(std::string_view query);
};

struct HistoryQuery {
    std::string user_id;
    std::optional<std::int64_t> limit;

    static const Record& record();
    static Decoded<HistoryQuery> deserialize(std::string_view query);
};

struct UserIdQuery {
    std::string user_id;

    static const Record& record();
    static Decoded<UserIdQuery> deserialize(std::string_view query);
};

struct WorkspaceListQuery {
    std::optional<std::string> user_id;

    static const Record& record();
    static Decoded<WorkspaceListQuery> deserialize(std::string_view query);
};

struct InviteListQuery {
    std::optional<std::string> user_id;
    std::optional<std::string> email;

    static const Record& record();
    static Decoded<InviteListQuery> deserialize(std::string_view query);
};

struct EnvironmentListQuery {
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_id;

    static const Record& record();
    static Decoded<EnvironmentListQuery> deserialize(std::string_view query);
};

}  // namespace korvi::models
