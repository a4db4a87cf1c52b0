#include "router/sync_router.hpp"

#include "error/app_error.hpp"
#include "models/dto/auxiliary_dto.hpp"
#include "router/route_support.hpp"
#include "service/sync_service.hpp"
#include "utils/task.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvi::router::sync_router {
namespace {

using http::Request;
using service::workspace_access::Caller;

constexpr std::string_view kLoopbackOnly =
    "Connecting a cloud database is allowed only from the server's own machine.";

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(const std::string& address) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    ip::address parsed = ip::make_address(address, ec);
    // Text that does not parse counts as not loopback, so an empty or malformed peer address is
    // refused.
    if (ec) return false;
    if (parsed.is_v4()) return parsed.to_v4().is_loopback();
    const ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

// Does no address check itself; it relies on being registered inside loopback_only.
Task<bool> connect(const db::AppState& state, models::ConnectSyncRequest& dto) {
    co_return co_await service::sync_service::connect(state, dto.connection_url);
}

// Connecting repoints the whole server's storage: only a caller on this
// machine may, judged by the socket's own peer address (no forwarding header
// counts), before the body is read.
http::Handler loopback_only(http::Handler inner) {
    // inner is a capture of the lambda and not part of the coroutine frame, so the handler must
    // outlive the replies it has started.
    return [inner = std::move(inner)](Request& req) -> http::Reply {
        if (!is_loopback_address(req.peer_address)) throw AppError::forbidden(std::string(kLoopbackOnly));
        co_return co_await inner(req);
    };
}

Task<std::int64_t> sync_workspace(const db::AppState& state, Request& req, std::string& workspace_id) {
    Caller caller = acting_caller(req);
    co_return co_await service::sync_service::sync_workspace(state, caller, workspace_id);
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/sync/connect", loopback_only(json_route<models::ConnectSyncRequest>(state, connect)));
    r.post("/sync/workspace/{workspace_id}", path_route(state, "workspace_id", sync_workspace));
    return r;
}

}  // namespace korvi::router::sync_router
