/*
 * Maps URL query strings onto small structs for the list and log routes. The pattern is that of
 * the request bodies, with a constant table from record(), but deserialize() calls decode_query
 * because the input is a query string and not JSON. Several queries have nearly the same fields
 * and differ in whether user_id is required, so they are not interchangeable.
 */
#include "models/query.hpp"

namespace korvi::models {

using namespace field_words;

// env_id is required; user_id and workspace_id may be missing separately or together.
const Record& CollectionQuery::record() {
    static constexpr Field fields[] = {
        field<&CollectionQuery::env_id>("env_id", text, required),
        field<&CollectionQuery::user_id>("user_id", text, optional),
        field<&CollectionQuery::workspace_id>("workspace_id", text, optional),
    };
    // Static, so that the reference returned below stays valid for as long as the program runs.
    static constexpr Record r{"CollectionQuery", fields};
    return r;
}
Decoded<CollectionQuery> CollectionQuery::deserialize(std::string_view query) {
    return decode_query<CollectionQuery>(query);
}

// Both keys are optional, so a query can arrive without a user or a limit and the caller has to
// choose what that means.
const Record& SyncLogQuery::record() {
    static constexpr Field fields[] = {
        field<&SyncLogQuery::user_id>("user_id", text, optional),
        field<&SyncLogQuery::limit>("limit", Kind::i64, optional),
    };
    static constexpr Record r{"SyncLogQuery", fields};
    return r;
}
Decoded<SyncLogQuery> SyncLogQuery::deserialize(std::string_view query) { return decode_query<SyncLogQuery>(query); }

// Same fields as SyncLogQuery, but user_id is required. limit is a signed 64-bit number with no
// range in the table, so 0 or -1 fits the type and any bounds have to be applied by the caller.
const Record& HistoryQuery::record() {
    static constexpr Field fields[] = {
        field<&HistoryQuery::user_id>("user_id", text, required),
        field<&HistoryQuery::limit>("limit", Kind::i64, optional),
    };
    static constexpr Record r{"HistoryQuery", fields};
    return r;
}
Decoded<HistoryQuery> HistoryQuery::deserialize(std::string_view query) { return decode_query<HistoryQuery>(query); }

// For routes that cannot work without a user.
const Record& UserIdQuery::record() {
    static constexpr Field fields[] = {
        field<&UserIdQuery::user_id>("user_id", text, required),
    };
    static constexpr Record r{"UserIdQuery", fields};
    return r;
}
Decoded<UserIdQuery> UserIdQuery::deserialize(std::string_view query) { return decode_query<UserIdQuery>(query); }

// Same key as UserIdQuery, but optional here; swapping one type for the other changes which
// requests are accepted.
const Record& WorkspaceListQuery::record() {
    static constexpr Field fields[] = {
        field<&WorkspaceListQuery::user_id>("user_id", text, optional),
    };
    static constexpr Record r{"WorkspaceListQuery", fields};
    return r;
}
Decoded<WorkspaceListQuery> WorkspaceListQuery::deserialize(std::string_view query) {
    return decode_query<WorkspaceListQuery>(query);
}

// Invitations can be looked up by user, by email or by both. The table does not demand at least
// one, so both members may be empty.
const Record& InviteListQuery::record() {
    static constexpr Field fields[] = {
        field<&InviteListQuery::user_id>("user_id", text, optional),
        field<&InviteListQuery::email>("email", text, optional),
    };
    static constexpr Record r{"InviteListQuery", fields};
    return r;
}
Decoded<InviteListQuery> InviteListQuery::deserialize(std::string_view query) {
    return decode_query<InviteListQuery>(query);
}

// Either key may be missing, and the table sets no precedence between them when both are sent.
const Record& EnvironmentListQuery::record() {
    static constexpr Field fields[] = {
        field<&EnvironmentListQuery::workspace_id>("workspace_id", text, optional),
        field<&EnvironmentListQuery::user_id>("user_id", text, optional),
    };
    static constexpr Record r{"EnvironmentListQuery", fields};
    return r;
}
Decoded<EnvironmentListQuery> EnvironmentListQuery::deserialize(std::string_view query) {
    return decode_query<EnvironmentListQuery>(query);
}

}  // namespace korvi::models
