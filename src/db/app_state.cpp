#include "db/app_state.hpp"

#include "utils/text.hpp"

#include <boost/container_hash/hash.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_set>

namespace korvi::db {
namespace detail {

// The locks below are held only to copy a handle or touch the set, never
// across a suspension, so the operations never wait on one another for long.
struct CloudPoolCell {
    mutable std::shared_mutex mutex;
    std::optional<PgPool> pool;
    // The test seam: reads left until `pending` is stored.
    std::atomic<bool> armed{false};
    std::size_t reads_left = 0;
    std::optional<PgPool> pending;
};

// Seeded per set, so that the bucket of a token cannot be worked out ahead.
struct SeededHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const {
        std::size_t h = seed;
        boost::hash_range(h, s.begin(), s.end());
        return h;
    }
};

std::size_t random_seed() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

struct SessionTokenTable {
    SessionTokenTable() : tokens(16, SeededHash{random_seed()}) {}
    mutable std::shared_mutex mutex;
    std::unordered_set<std::string, SeededHash, std::equal_to<>> tokens;
};

}  // namespace detail

CloudPoolSlot::CloudPoolSlot() : cell_(std::make_shared<detail::CloudPoolCell>()) {}

std::optional<PgPool> CloudPoolSlot::get() const {
    if (!cell_->armed.load(std::memory_order_acquire)) {
        std::shared_lock lock(cell_->mutex);
        return cell_->pool;
    }
    std::optional<PgPool> previous;
    std::optional<PgPool> seen;
    {
        std::unique_lock lock(cell_->mutex);
        seen = cell_->pool;
        if (cell_->pending && --cell_->reads_left == 0) {
            previous = std::exchange(cell_->pool, std::exchange(cell_->pending, std::nullopt));
            cell_->armed.store(false, std::memory_order_release);
        }
    }
    return seen;
}

void CloudPoolSlot::set_after_reads(std::size_t reads, PgPool pool) const {
    if (reads == 0) return set(std::move(pool));
    std::unique_lock lock(cell_->mutex);
    cell_->reads_left = reads;
    cell_->pending = std::move(pool);
    cell_->armed.store(true, std::memory_order_release);
}

void CloudPoolSlot::set(PgPool pool) const {
    std::optional<PgPool> previous;
    {
        std::unique_lock lock(cell_->mutex);
        previous = std::exchange(cell_->pool, std::move(pool));
    }
    // `previous` is let go here, outside the lock: closing a pool may take a moment.
}

SessionTokenSet::SessionTokenSet() : table_(std::make_shared<detail::SessionTokenTable>()) {}

bool SessionTokenSet::contains(std::string_view token) const {
    std::shared_lock lock(table_->mutex);
    return table_->tokens.find(token) != table_->tokens.end();
}

void SessionTokenSet::insert(std::string token) const {
    std::unique_lock lock(table_->mutex);
    table_->tokens.insert(std::move(token));
}

void SessionTokenSet::erase(std::string_view token) const {
    std::unique_lock lock(table_->mutex);
    if (auto it = table_->tokens.find(token); it != table_->tokens.end()) table_->tokens.erase(it);
}

std::size_t SessionTokenSet::size() const {
    std::shared_lock lock(table_->mutex);
    return table_->tokens.size();
}

AppState AppState::create(SqlitePool primary) {
    // The sender alone: the channel has no subscriber until an event stream asks.
    return AppState{std::move(primary), CloudPoolSlot(), SessionTokenSet(), BroadcastSender(kWorkspaceEventCapacity),
                    MirrorQueue()};
}

boost::asio::awaitable<std::optional<PgPool>> get_cloud_pool(const AppState& state) {
    co_return state.cloud_pool.get();
}

boost::asio::awaitable<void> set_cloud_pool(const AppState& state, PgPool pool) {
    state.cloud_pool.set(std::move(pool));
    co_return;
}

boost::asio::awaitable<void> add_session_token(const AppState& state, std::string token) {
    if (!util::trim_white_space(token).empty()) state.session_tokens.insert(std::move(token));
    co_return;
}

boost::asio::awaitable<void> remove_session_token(const AppState& state, std::string token) {
    if (!util::trim_white_space(token).empty()) state.session_tokens.erase(token);
    co_return;
}

boost::asio::awaitable<bool> has_session_token(const AppState& state, std::string token) {
    co_return state.session_tokens.contains(token);
}

}  // namespace korvi::db
