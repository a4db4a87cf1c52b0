/*
 * Answers the webhook, MQTT and gRPC trial requests from the request alone. The POST handlers read
 * the body as text, return a refusal at once, and let request_value turn the text into a JSON
 * value; what a blank or non-JSON body becomes is chosen by the handler. Fields of that value, or
 * defaults, then go into the object that json_reply sends. The GET handlers ignore their request,
 * and no handler depends on an earlier call.
 */
#include "router/webhook_router.hpp"

#include "http/extract.hpp"
#include "json/value.hpp"
#include "router/route_support.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::router::webhook_router {
namespace {

using http::Request;
using http::Response;
using json::Value;

// The order here gives no priority: the order of the headers in the request decides. Keep the size
// in step with the list, since a spare entry would be an empty name.
constexpr std::array<std::string_view, 5> kEventHeaders = {"event-type", "x-event-key", "x-github-event",
                                                            "x-webhook-event", "x-shopify-topic"};

bool is_event_header(std::string_view name) {
    return std::any_of(kEventHeaders.begin(), kEventHeaders.end(),
                       [&](std::string_view known) { return http::iequals(name, known); });
}

// Accepts tab and printable ASCII. An empty value passes too, so an empty event header yields an
// empty event name and not the default.
bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Headers are walked name by name, each name at the place it first appears
// with all its values in arrival order; the first value that is plain text wins.
std::string event_name(const http::Headers& headers) {
    // Example: with x-event-key "é", then x-github-event "push", then x-event-key "a", the result
    // is "a", because the later value of the first name is tried before the second name. The views
    // point into the headers, which stay unchanged here.
    std::vector<std::string_view> walked;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (!is_event_header(it->name)) continue;
        // A name already walked had no plain text value, so scanning it again could not change the
        // result.
        if (std::any_of(walked.begin(), walked.end(), [&](std::string_view n) { return http::iequals(n, it->name); }))
            continue;
        walked.push_back(it->name);
        for (auto same = it; same != headers.end(); ++same)
            if (http::iequals(same->name, it->name) && is_visible_text(same->value)) return same->value;
    }
    return "webhook.received";
}

// The body as a request value: `blank` when it is only white space, the
// parsed JSON, or `fallback` when it is not JSON.
template <class Blank, class Fallback>
Value request_value(std::string_view body, Blank blank, Fallback fallback) {
    // Tested before parsing, because empty text is not JSON and would otherwise end in the
    // fallback.
    if (util::is_blank(body)) return blank();
    // JSON of other kinds than objects passes as well: a body of 5 gives the number 5.
    if (auto parsed = Value::parse(body)) return std::move(*parsed);
    return fallback();
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would wrap the negative count to a huge
    // number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The view points into the request or the fallback, so both must outlive its use. A member of
// another kind counts as missing: a "topic" of 5 gives the default topic.
std::string_view text_or(const Value& request, std::string_view key, std::string_view fallback) {
    const Value* v = request.find(key);
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? std::string_view(*s) : fallback;
}

}  // namespace

Reply receive_webhook(Request& req) {
    auto body = http::text_body(req);
    if (!body) co_return std::move(body.refusal());
    // Keeps the three cases apart for the sender: a blank body shows as {}, JSON as itself, and
    // the text hello as {"raw":"hello"}.
    Value data = request_value(
        *body, [] { return Value(Value::Object{}); },
        [&] { return Value(Value::Object{{"raw", Value(*body)}}); });
    Value::Object out{
        {"data", std::move(data)},
        {"event", event_name(req.headers)},
        {"message", "Webhook received successfully"},
        {"received", true},
        {"status", "success"},
        {"timestamp", now_ms()},
    };
    co_return json_reply(Value(std::move(out)));
}

Reply webhook_status(Request&) {
    Value::Object out{
        {"endpoint", "/api/webhook"},
        {"message", "Webhook listener is active and listening for POST payloads"},
        {"status", "active"},
    };
    co_return json_reply(Value(std::move(out)));
}

Reply mqtt_publish(Request& req) {
    auto body = http::text_body(req);
    if (!body) co_return std::move(body.refusal());
    // A blank body holds no keys: every member takes its default.
    Value request = request_value(
        *body, [] { return Value(); }, [&] { return Value(Value::Object{{"payload", Value(*body)}}); });
    // These pointers reach into the request value, which must stay unchanged until the reply is
    // built. The text 21.5C is not JSON and becomes the payload; the text 21.5 parses as a number
    // without keys, so the payload is the default "25C".
    const Value* payload = request.find("payload");
    const Value* qos = request.find("qos");
    const json::Number* n = qos ? qos->as_number() : nullptr;
    // Integers of zero and above only: -1, 1.5, 2.0 and "1" all give 0.
    std::uint64_t level = n && n->kind == json::Number::Kind::unsigned_integer ? n->u : 0;
    // The payload is echoed whatever its JSON kind, while the topic has to be text.
    Value::Object out{
        {"payload", payload ? *payload : Value("25C")},
        {"qos", level},
        {"status", "published"},
        {"timestamp", now_ms()},
        {"topic", text_or(request, "topic", "sensor/temp")},
    };
    co_return json_reply(Value(std::move(out)));
}

Reply mqtt_subscribe(Request&) {
    Value::Object out{{"message", "MQTT topic subscription active"}, {"status", "subscribed"}};
    co_return json_reply(Value(std::move(out)));
}

Reply grpc_invoke(Request& req) {
    auto body = http::text_body(req);
    if (!body) co_return std::move(body.refusal());
    // Blank or not JSON: no keys, so the default service and method.
    Value request = request_value(*body, [] { return Value(); }, [] { return Value(); });
    // The two names come from the request; the inner response stays the same whichever method is
    // named.
    Value::Object out{
        {"method", text_or(request, "method", "GetUser")},
        {"response",
         Value::Object{
             {"id", std::uint64_t{1}},
             {"message", "gRPC invocation completed successfully"},
             {"status", "ACTIVE"},
         }},
        {"service", text_or(request, "service", "UserService")},
        {"status", "ok"},
    };
    co_return json_reply(Value(std::move(out)));
}

http::Router routes() {
    http::Router r;
    // These handlers need no application state, so they are registered without a route_support
    // wrapper.
    r.post("/webhook", receive_webhook).get("/webhook", webhook_status);
    // The part of the path below "/webhook" is not read: it changes neither the echo nor the
    // status.
    r.post("/webhook/{*path}", receive_webhook).get("/webhook/{*path}", webhook_status);
    r.post("/mqtt/publish", mqtt_publish);
    r.get("/mqtt/subscribe", mqtt_subscribe);
    r.post("/grpc", grpc_invoke);
    r.post("/grpc/invoke", grpc_invoke);
    return r;
}

}  // namespace korvi::router::webhook_router
