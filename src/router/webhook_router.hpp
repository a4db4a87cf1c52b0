#pragma once

#include "http/handler.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

// Canned answers for trying out webhook, MQTT and gRPC requests. Public,
// stateless: nothing is stored, logged, published or contacted.
namespace korvi::router::webhook_router {

// POST "/webhook" and below: echoes the event header and the body.
boost::asio::awaitable<http::Response> receive_webhook(http::Request& req);
// GET "/webhook" and below: the listener's fixed status.
boost::asio::awaitable<http::Response> webhook_status(http::Request& req);
// POST "/mqtt/publish": the topic, payload and qos it was given, or defaults.
boost::asio::awaitable<http::Response> mqtt_publish(http::Request& req);
// GET "/mqtt/subscribe": a fixed subscription notice.
boost::asio::awaitable<http::Response> mqtt_subscribe(http::Request& req);
// POST "/grpc" and "/grpc/invoke": a fixed reply naming the service and method.
boost::asio::awaitable<http::Response> grpc_invoke(http::Request& req);

http::Router routes();

}  // namespace korvi::router::webhook_router
