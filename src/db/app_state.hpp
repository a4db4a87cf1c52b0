#pragma once

#include "db/broadcast_channel.hpp"
#include "db/mirror_queue.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::db {

namespace detail {
struct CloudPoolCell;
struct SessionTokenTable;
}  // namespace detail

// The slot of the optional cloud pool: empty until a pool is stored, replaced
// by later stores, never emptied again. Copies share the slot.
class CloudPoolSlot {
public:
    CloudPoolSlot();
    std::optional<PgPool> get() const;
    void set(PgPool pool) const;

    // Tests only: stores `pool` right after the `reads`-th get() from now,
    // which still returns what the slot held before; the next get() sees the
    // pool. Stands for a cloud database connected in the middle of a request.
    void set_after_reads(std::size_t reads, PgPool pool) const;

private:
    std::shared_ptr<detail::CloudPoolCell> cell_;
};

// Session tokens known to be valid, in a hash set seeded at random. Copies
// share the set.
class SessionTokenSet {
public:
    SessionTokenSet();
    bool contains(std::string_view token) const;
    void insert(std::string token) const;
    void erase(std::string_view token) const;
    std::size_t size() const;

private:
    std::shared_ptr<detail::SessionTokenTable> table_;
};

inline constexpr std::size_t kWorkspaceEventCapacity = 1024;

// What every handler receives. Copying it copies five shared handles.
struct AppState {
    SqlitePool sqlite_pool;
    CloudPoolSlot cloud_pool;
    SessionTokenSet session_tokens;
    BroadcastSender workspace_events;
    // Every copy of a local write into the cloud database goes through it.
    MirrorQueue mirror_queue;

    // The channel starts with no subscriber; the slot, the set and the queue start empty.
    static AppState create(SqlitePool primary);
};

// The cloud pool when one is stored (the same pool, shared). Ask anew for each
// operation so that a pool stored later is used from then on.
boost::asio::awaitable<std::optional<PgPool>> get_cloud_pool(const AppState& state);
// Puts the pool into the slot; the one there before closes with its last user.
boost::asio::awaitable<void> set_cloud_pool(const AppState& state, PgPool pool);

// Empty or all-blank tokens are ignored; others are stored as given, untrimmed.
boost::asio::awaitable<void> add_session_token(const AppState& state, std::string token);
boost::asio::awaitable<void> remove_session_token(const AppState& state, std::string token);
boost::asio::awaitable<bool> has_session_token(const AppState& state, std::string token);

}  // namespace korvi::db
