#include "bin/server/startup.hpp"

#include "config/env.hpp"
#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/postgres_schema.hpp"
#include "db/sqlite_pool.hpp"
#include "error/app_error.hpp"
#include "http/server.hpp"
#include "router/mod.hpp"
#include "service/event_stream_slots.hpp"
#include "service/http_benchmark.hpp"
#include "utils/http_client/options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

namespace korvi::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Without a cloud database the server still says it runs on PostgreSQL; this
// line after it tells the truth.
constexpr std::string_view kInMemoryNotice =
    "⚠️ No PostgreSQL: data lives in an in-memory SQLite database and is lost when the server exits";

// Where the in-memory store lives and its room, for the line after the notice.
std::string memory_store_line(const db::MemoryStorePlace& place) {
    char free_space[32];
    std::snprintf(free_space, sizeof free_space, "%.1f GiB", static_cast<double>(place.free_bytes) / (1 << 30));
    return "💾 In-memory store: one private file under " + place.parent +
           (place.memory_file_system ? " (tmpfs, " : " (not a memory file system, ") + free_space +
           " free), already unlinked: nothing stays behind";
}

// Each console line is written whole.
void out_line(const std::string& line) {
    // stdio locks the stream for each call, so text and newline sent in one fwrite cannot be split
    // by another thread's line. The flush brings it out at once even when stdout is a pipe.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void err_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The diagnostic form of a socket error: its text, kind and system code.
std::string describe(const boost::system::error_code& ec) {
    return "Os { code: " + std::to_string(ec.value()) + ", kind: " + ec.category().name() +
           ", message: \"" + ec.message() + "\" }";
}

// Every connection, outgoing transfer and event stream holds a descriptor:
// the soft limit goes up to the hard one. Returns the limit now in force.
std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        rlim_t most = limit.rlim_max;
        if (most == RLIM_INFINITY) {
            // What the kernel allows a process at all.
            unsigned long nr_open = 1 << 20;
            std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
            most = nr_open;
        }
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < most) {
            limit.rlim_cur = most;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    return http_client::descriptor_limit();
}

// A bound from the settings; 0 (nothing could run) counts as unset.
std::size_t bound_setting(const char* name, std::size_t fallback) {
    const std::uint64_t value = config::number_setting(name, 0);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// The server-wide bounds from the settings, their defaults sized from the
// descriptor limit; the start-up line that tells them.
std::string apply_bounds(std::uint64_t descriptors) {
    namespace hc = http_client;
    namespace es = service::event_streams;
    hc::ClientOptions options = hc::client_options();
    options.transfers.total = bound_setting("KORVI_OUTGOING_TRANSFERS", hc::transfer_bounds_for(descriptors).total);
    options.transfers.per_user =
        bound_setting("KORVI_OUTGOING_TRANSFERS_PER_USER", hc::transfers_per_user_for(options.transfers.total));
    hc::set_client_options(options);
    es::StreamBounds streams;
    streams.total = bound_setting("KORVI_EVENT_STREAMS", es::stream_bounds_for(descriptors).total);
    streams.per_address = bound_setting("KORVI_EVENT_STREAMS_PER_ADDRESS", es::streams_per_address_for(streams.total));
    es::set_stream_bounds(streams);
    return "📂 Open files: at most " + std::to_string(descriptors) + " (outgoing requests: " +
           std::to_string(options.transfers.total) + " at once, " + std::to_string(options.transfers.per_user) +
           " per user; event streams: " + std::to_string(streams.total) + ", " +
           std::to_string(streams.per_address) + " per client address)";
}

// Makes one attempt on all IPv4 interfaces and leaves the acceptor either listening or closed, so
// bind_listener can pass the same object in again. On failure ec holds the reason.
bool try_bind(tcp::acceptor& acceptor, std::uint16_t port, boost::system::error_code& ec) {
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    // An acceptor that is still open would make open fail; closing one that is not open does no
    // harm. The result left in ec is replaced by the next call.
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Uses the overload without ec on purpose: close(ec) would overwrite the bind or listen error
    // with success, and the function would then return true for a closed acceptor.
    if (ec) acceptor.close();
    return !ec;
}

// 3000, the configured port, 3001; then a port the system picks.
void bind_listener(tcp::acceptor& acceptor, std::uint16_t configured) {
    boost::system::error_code ec;
    // The configured port gets its turn only when 3000 cannot be bound: with 8080 configured and
    // 3000 busy, 8080 is tried next, then 3001.
    for (std::uint16_t candidate : {std::uint16_t{3000}, configured, std::uint16_t{3001}})
        if (try_bind(acceptor, candidate, ec)) return;
    // Each attempt overwrites ec, so the exception carries the error of this last one.
    if (!try_bind(acceptor, 0, ec)) throw boost::system::system_error(ec);
}

}  // namespace

std::uint16_t configured_port(const std::optional<std::string>& server_port,
                              const std::optional<std::string>& port) {
    const std::optional<std::string>& text = server_port ? server_port : port;
    if (!text) return 3000;
    std::string_view digits(*text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 3000;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 3000;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps value from overflowing however long the text is: it never
        // exceeds 65535 * 10 + 9. For "65536" the value passes 6553, becomes 65536 and gives 3000.
        if (value > 65535) return 3000;
    }
    return static_cast<std::uint16_t>(value);
}

std::string resolve_postgres_url(const config::AppConfig& config) {
    if (auto url = config::env_text("POSTGRES_URL")) return *url;
    if (auto url = config::env_text("DATABASE_URL")) return *url;
    // With both variables unset, this is the URL that derive_postgres_url put together from
    // POSTGRES_HOST and the settings beside it.
    if (config.postgres_url) return *config.postgres_url;
    std::string url = "postgres://postgres";
    if (auto password = config::env_text("POSTGRES_PASSWORD"); password && !password->empty())
        url += ":" + config::url_encode_component(*password);
    return url + "@127.0.0.1:5432/korvi";
}

asio::awaitable<void> async_main(http::Workers& workers) {
    const std::uint64_t descriptors = raise_descriptor_limit();
    const std::string rule(60, '=');
    out_line(rule);
    out_line("🚀 Starting Korvi Web Backend Server (PostgreSQL Mode)");
    out_line(rule);

    config::load_env_file();
    const config::AppConfig config = config::from_env();
    if (config.email.otp_dev_mode)
        err_line("⚠️  OTP dev mode is on: one-time codes are handed out in API replies (demo_otp). "
                 "Use it only on your own machine.");

    const std::string postgres_url = resolve_postgres_url(config);
    out_line("🌐 PostgreSQL Target: " + db::redact_postgres_url(postgres_url));

    std::optional<db::PgPool> cloud;
    try {
        db::PgPool pool = co_await db::connect_postgres(postgres_url);
        out_line("✅ Successfully connected to PostgreSQL!");
        co_await db::init_postgres_schema(pool);
        out_line("✅ PostgreSQL schema verified and up to date.");
        cloud = std::move(pool);
    } catch (const AppError& e) {
        err_line("❌ Failed to connect to PostgreSQL: " + error::fmt_display(e));
        err_line("   Please check POSTGRES_URL in .env or ensure PostgreSQL is running.");
    }

    db::SqlitePool primary = co_await db::init_sqlite(std::string("sqlite::memory:"));
    const std::optional<db::MemoryStorePlace> store_place = primary.memory_store();
    db::AppState state = db::AppState::create(std::move(primary));
    if (cloud) {
        co_await db::set_cloud_pool(state, std::move(*cloud));
        out_line(std::string("🚫 SQLite File: DISABLED (") + config::kDesktopFolder + "/korvi.db is untouched)");
        out_line("🚫 SQLite-PostgreSQL Sync: DISABLED (Web runs directly on PostgreSQL)");
    }

    http::Handler app = router::create_router(std::move(state));
    out_line(apply_bounds(descriptors));

    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    bind_listener(acceptor, configured_port(config::env_text("SERVER_PORT"), config::env_text("PORT")));
    const auto port = acceptor.local_endpoint().port();
    // Users' requests must not reach this server (its loopback-only routes) through itself.
    http_client::set_own_listening_port(port);
    service::http_client_service::spread_benchmark_runs(workers.executors());
    out_line("📡 Korvi Web Backend listening on http://0.0.0.0:" + std::to_string(port));
    // One write for both lines, so a reader never sees the first without the second.
    std::string mode = "💡 Web Mode: Running exclusively on PostgreSQL";
    if (!cloud) {
        mode += "\n" + std::string(kInMemoryNotice);
        if (store_place) mode += "\n" + memory_store_line(*store_place);
    }
    out_line(mode);

    co_await http::serve(acceptor, std::move(app), workers);
}

int main() {
    std::unique_ptr<http::Workers> workers;
    try {
        workers = std::make_unique<http::Workers>(http::affinity_cpu_count());
    } catch (const std::exception& e) {
        err_line(std::string("Failed building the Runtime: ") + e.what());
        return 101;
    }

    // Start-up runs on the first loop; what it opens there (the cloud pool's
    // upkeep, the listener) stays there, while connections go to every loop.
    std::optional<std::string> failure;
    // A false -Wmismatched-new-delete of g++ 12: once co_spawn's frame handling
    // is inlined here it loses track of which allocator a recycled Asio frame
    // came from (the frame goes back to the same one).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::co_spawn(workers->loop(0), async_main(*workers), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const AppError& err) {
                failure = error::fmt_debug(err);
            } catch (const boost::system::system_error& err) {
                // system_error derives from std::exception, so this catch must stay ahead of the
                // general one, or the category and code would be lost.
                failure = describe(err.code());
            } catch (const std::exception& err) {
                failure = err.what();
            }
        }
        // Needed after success and failure alike, since main is waiting in join.
        workers->stop();
    });
#pragma GCC diagnostic pop

    workers->start();
    workers->join();
    workers.reset();

    // failure is written by the completion handler on a worker loop, so it may be read only after
    // join.
    if (failure) {
        err_line("Error: " + *failure);
        return 1;
    }
    return 0;
}

}  // namespace korvi::server
