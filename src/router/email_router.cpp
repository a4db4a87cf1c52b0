#include "router/email_router.hpp"

#include "config/app_config.hpp"
#include "db/offload.hpp"
#include "models/dto/email_dto.hpp"
#include "router/route_support.hpp"
#include "utils/email/email.hpp"

namespace korvi::router::email_router {
namespace {

boost::asio::awaitable<models::SendEmailResult> send_email(const db::AppState&, const models::SendEmailDto& dto) {
    // Reading the configuration re-reads the .env files: file work, kept off
    // the network threads.
    config::AppConfig cfg = co_await db::run_blocking(db::blocking_workers(), [] { return config::from_env(); });
    co_return co_await email::send_email(dto, cfg.email);
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/email/send", json_route<models::SendEmailDto>(std::move(state), send_email));
    return r;
}

}  // namespace korvi::router::email_router
