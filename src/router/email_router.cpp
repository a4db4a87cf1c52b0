#include "router/email_router.hpp"

#include "config/app_config.hpp"
#include "db/offload.hpp"
#include "http/extract.hpp"
#include "json/writer.hpp"
#include "models/dto/email_dto.hpp"
#include "utils/email/email.hpp"

namespace korvi::router::email_router {

boost::asio::awaitable<http::Response> send_email_handler(http::Request& req) {
    auto body = http::json_body<models::SendEmailDto>(req);
    if (!body) co_return std::move(body.refusal());
    // Reading the configuration re-reads the .env files: file work, kept off
    // the network threads.
    config::AppConfig cfg = co_await db::run_blocking(db::blocking_workers(), [] { return config::from_env(); });
    auto result = co_await email::send_email(*body, cfg.email);
    co_return http::Response::json(json::to_string(result));
}

http::Router routes() {
    http::Router r;
    r.post("/email/send", send_email_handler);
    return r;
}

}  // namespace korvi::router::email_router
