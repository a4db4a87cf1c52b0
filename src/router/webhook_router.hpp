#pragma once

#include "http/router.hpp"
#include "router/route_support.hpp"

// Canned answers for trying out webhook, MQTT and gRPC requests. Public,
// stateless: nothing is stored, logged, published or contacted.
namespace korvi::router::webhook_router {

// POST "/webhook" and below: echoes the event header and the body.
Reply receive_webhook(http::Request& req);
// GET "/webhook" and below: the listener's fixed status.
Reply webhook_status(http::Request& req);
// POST "/mqtt/publish": the topic, payload and qos it was given, or defaults.
Reply mqtt_publish(http::Request& req);
// GET "/mqtt/subscribe": a fixed subscription notice.
Reply mqtt_subscribe(http::Request& req);
// POST "/grpc" and "/grpc/invoke": a fixed reply naming the service and method.
Reply grpc_invoke(http::Request& req);

http::Router routes();

}  // namespace korvi::router::webhook_router
