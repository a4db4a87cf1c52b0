#pragma once

#include "http/headers.hpp"

#include <any>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace korvi::http {

// Typed values that middleware attaches to a request (the signed-in user).
class Extensions {
public:
    template <class T>
    void insert(T value) {
        for (auto& [type, v] : items_)
            if (type == typeid(T)) { v = std::move(value); return; }
        items_.emplace_back(typeid(T), std::move(value));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, v] : items_)
            if (type == typeid(T)) return std::any_cast<T>(&v);
        return nullptr;
    }

private:
    std::vector<std::pair<std::type_index, std::any>> items_;
};

// A request as feature code sees it, the same for HTTP/1.1 and HTTP/2.
struct Request {
    std::string method;  // "GET", "POST", ...
    std::string path;    // percent-decoding left to the router
    std::string query;   // raw text after '?', without it
    Headers headers;
    std::string body;
    // Filled by the router: {name} and {*rest} captures, in path order.
    std::vector<std::pair<std::string, std::string>> path_params;
    Extensions extensions;
    std::string peer_address;  // remote IP as text

    std::string_view path_param(std::string_view name) const {
        for (const auto& [k, v] : path_params)
            if (k == name) return v;
        return {};
    }
};

namespace detail {

// Splits a request target into path ("/" when empty) and query.
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace detail

}  // namespace korvi::http
