#include "router/email_router.hpp"

#include "config/app_config.hpp"
#include "models/dto/email_dto.hpp"
#include "models/replies/send_email_result.hpp"
#include "router/route_support.hpp"
#include "utils/email/email.hpp"
#include "utils/settings.hpp"

namespace korvi::router::email_router {
namespace {

boost::asio::awaitable<models::SendEmailResult> send_email(const db::AppState&, const models::SendEmailDto& dto) {
    config::AppConfig cfg = co_await util::load_config();
    co_return models::SendEmailResult{co_await email::send_email(dto, cfg.email)};
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/email/send", json_route<models::SendEmailDto>(std::move(state), send_email));
    return r;
}

}  // namespace korvi::router::email_router
