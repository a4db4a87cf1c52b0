#include "http/handler.hpp"

#include "http/cors.hpp"
#include "http/error_response.hpp"
#include "utils/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

namespace korvi::http {

Handler layer(Middleware middleware, Handler inner) {
    // Not a coroutine itself: the middleware's own frame is the only one per
    // layer. `inner` lives in this closure, which outlives every request.
    return [middleware = std::move(middleware),
            inner = std::move(inner)](Request& req) -> Reply {
        return middleware(req, inner);
    };
}

namespace detail {
namespace {

// What the CORS layer adds to a reply that did not pass it.
Response with_cors(Response res, const Request* request, std::chrono::steady_clock::time_point since) {
    set_cors_headers(res.headers);
    if (request && !request->method.empty() && request_log_enabled())
        log_request(request->method, request->path, res.status, std::chrono::steady_clock::now() - since);
    return res;
}

}  // namespace

Reply call_handler(const Handler& handler, Request& request) {
    // Taken before the handler runs, which may move parts of the request;
    // only for the log record of a reply the middleware never saw.
    std::chrono::steady_clock::time_point start;
    Request line;
    if (request_log_enabled()) {
        start = std::chrono::steady_clock::now();
        line.method = request.method;
        line.path = request.path;
    }
    std::optional<Response> reply;
    try {
        reply = co_await handler(request);
        co_return std::move(*reply);
    } catch (const AppError& e) {
        reply = error_response(e);
    } catch (const boost::system::system_error& e) {
        // A handler whose stream the client reset is cancelled: nothing to report.
        if (e.code() == boost::asio::error::operation_aborted)
            util::module_logger("app_lib::server")->debug("handler cancelled");
        else
            util::module_logger("app_lib::server")->error("handler failed: {}", e.what());
        reply = Response::empty(500);
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->error("handler failed: {}", e.what());
        reply = Response::empty(500);
    }
    // The exception passed the middleware by: the reply gets what it would add.
    co_return with_cors(std::move(*reply), &line, start);
}

Response connection_reply(int status, const Request* request, std::chrono::steady_clock::time_point since) {
    Response res = status == 413 ? Response::text("Failed to buffer the request body: length limit exceeded", 413)
                                 : Response::empty(status);
    return with_cors(std::move(res), request, since);
}

void log_task_failure(std::string_view task, std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->error("{} ended by an exception: {}", task, e.what());
    } catch (...) {
        util::module_logger("app_lib::server")->error("{} ended by an exception", task);
    }
}

}  // namespace detail
}  // namespace korvi::http
