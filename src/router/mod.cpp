#include "router/mod.hpp"

#include "http/router.hpp"
#include "router/auth_middleware.hpp"
#include "router/cors_middleware.hpp"
#include "router/document_router.hpp"
#include "router/email_router.hpp"
#include "router/environment_router.hpp"
#include "router/history_router.hpp"
#include "router/http_client_router.hpp"
#include "router/setting_router.hpp"
#include "router/sync_router.hpp"
#include "router/tab_router.hpp"
#include "router/user_router.hpp"
#include "router/webhook_router.hpp"
#include "router/workspace_router.hpp"

namespace korvi::router {

http::Reply root(http::Request&) {
    co_return http::Response::text("Hello from Korvi Beast Server!", 200);
}

http::Reply health(http::Request&) {
    co_return http::Response::text("Korvi API is active", 200);
}

http::Router route_table(db::AppState state) {
    http::Router app;
    app.get("/", root).get("/health", health);

    // Feature routers, in mounting order; each is added here with its feature.
    app.nest("/api", user_router::auth_routes(state));
    app.nest("/api", setting_router::routes(state));
    app.nest("/api", email_router::routes(state));
    app.nest("/api", webhook_router::routes());
    app.nest("/api", user_router::user_routes(state));
    app.nest("/api", workspace_router::routes(state));
    app.nest("/api", environment_router::routes(state));
    app.nest("/api", tab_router::routes(state));
    app.nest("/api", history_router::routes(state));
    app.nest("/api", http_client_router::routes(state));
    http::Router documents;
    documents.post("/documents", document_router::add_document(state))
        .get("/documents", document_router::list_documents(state));
    app.nest("/api", std::move(documents));
    app.nest("/api", sync_router::routes(state));
    return app;
}

http::Handler create_router(db::AppState state) {
    http::Handler routes = route_table(state).into_handler();
    http::Handler authenticated = http::layer(auth_middleware::require_auth(state), std::move(routes));
    return http::layer(auth_middleware::cors_middleware, std::move(authenticated));
}

}  // namespace korvi::router
