#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/decode_fault.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

// Body and query extraction: turn a request into the handler's input, or into
// the plain-text refusal (415, 413, 400, 422) that answers it instead, so the
// handler never runs on input that does not decode.
namespace korvi::http {

template <class T>
class Extracted {
public:
    Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Extracted(Response refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

    explicit operator bool() const { return v_.index() == 0; }
    T& operator*() { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    // The reply when extraction failed.
    Response& refusal() { return std::get<1>(v_); }

private:
    std::variant<T, Response> v_;
};

// application/json, application/<anything>+json, with or without parameters.
bool is_json_content_type(const Headers& headers);

// 415 without a JSON content type, 413 above the body limit.
std::optional<Response> refuse_json_body(const Request& req);
// The body as UTF-8 text, whatever the content type: 413 above the body
// limit, 400 when it is not valid UTF-8.
Extracted<std::string_view> text_body(const Request& req);

// 400 for a syntax fault, 422 for a data fault.
Response body_refusal(const json::DecodeFault& fault);
Response query_refusal(const json::DecodeFault& fault);

template <class T>
Extracted<T> json_body(const Request& req) {
    if (auto refusal = refuse_json_body(req)) return std::move(*refusal);
    auto decoded = T::deserialize(req.body);
    if (!decoded) return body_refusal(decoded.fault());
    return std::move(*decoded);
}

// For the one route whose body may be left out: no Content-Type header means
// no body, whatever bytes came; any Content-Type goes through json_body.
template <class T>
Extracted<std::optional<T>> optional_json_body(const Request& req) {
    if (!req.headers.contains("content-type")) return std::optional<T>{};
    auto body = json_body<T>(req);
    if (!body) return std::move(body.refusal());
    return std::optional<T>(std::move(*body));
}

template <class T>
Extracted<T> query(const Request& req) {
    auto decoded = T::deserialize(req.query);
    if (!decoded) return query_refusal(decoded.fault());
    return std::move(*decoded);
}

}  // namespace korvi::http
