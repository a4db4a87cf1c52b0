/*
 * Reads a workspace's feature flag from either engine through one shared template and writes it as
 * JSON.
 */
#include "models/rows/feature_flag_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
FeatureFlagRow read(const Rows& rows, std::size_t i) {
    using std::string;
    // is_enabled is read as a bool, so the PostgreSQL statement has to supply the comparison
    // result and not the integer. With "(is_enabled = 1)", a stored 1 gives true and a stored 0
    // gives false.
    return FeatureFlagRow{
        .id = db::get<string>(rows, i, "id"),
        .workspace_id = db::get<string>(rows, i, "workspace_id"),
        .feature_key = db::get<string>(rows, i, "feature_key"),
        .is_enabled = db::get<bool>(rows, i, "is_enabled"),
        .updated_at = db::get<std::int64_t>(rows, i, "updated_at"),
    };
}

}  // namespace

FeatureFlagRow FeatureFlagRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
FeatureFlagRow FeatureFlagRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void FeatureFlagRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("workspace_id", workspace_id)
        .field("feature_key", feature_key)
        .field("is_enabled", is_enabled)
        .field("updated_at", updated_at)
        .end_object();
}

}  // namespace korvi::models
