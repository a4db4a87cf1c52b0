#include "http/router.hpp"

#include "http/error_response.hpp"
#include "utils/ascii.hpp"

#include <map>
#include <optional>
#include <stdexcept>

namespace korvi::http {
namespace {

struct Endpoint {
    std::vector<std::pair<std::string, Handler>> methods;  // registration order
    std::string allow;                                     // "POST,GET,HEAD"

    const Handler* find(std::string_view method) const {
        for (const auto& [m, h] : methods)
            if (m == method) return &h;
        return nullptr;
    }
};

// One position in the tree. A node can have literal children, one parameter child and one rest
// endpoint side by side; endpoint is null when patterns only pass through here, which makes
// match() backtrack instead of answering 405.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;  // {name}
    std::string param_name;
    std::unique_ptr<Endpoint> rest;  // {*name}, always the last segment
    std::string rest_name;
    std::unique_ptr<Endpoint> endpoint;
};

// The result has at least one element and keeps empty segments: "/" gives {""} and "/a/" gives
// {"a", ""}. A trailing slash therefore makes a different route. The views point into `path`.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = util::hex_digit(s[i + 1]), lo = util::hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

using Captures = std::vector<std::pair<std::string, std::string>>;

// Depth-first with backtracking, literal first, so that "/w/invites/x" can
// still reach "/w/{id}/x" when the literal branch has no "x". `rest` is the
// path from the current segment on, without its leading '/'; `at_end` says
// that every segment has been matched.
const Endpoint* match(const Node& node, std::string_view rest, bool at_end, Captures& captures) {
    if (at_end) return node.endpoint.get();
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const std::string_view next = last ? std::string_view{} : rest.substr(slash + 1);
    if (auto it = node.literals.find(seg); it != node.literals.end())
        if (auto* e = match(*it->second, next, last, captures)) return e;
    if (node.param && !seg.empty()) {
        // The capture is pushed before descending so that captures stay in path order, and popped
        // when the branch fails, or a later alternative would report a parameter it did not match.
        captures.emplace_back(node.param_name, percent_decode(seg));
        if (auto* e = match(*node.param, next, last, captures)) return e;
        captures.pop_back();
    }
    if (node.rest && !rest.empty()) {
        captures.emplace_back(node.rest_name, percent_decode(rest));
        return node.rest.get();
    }
    return nullptr;
}

}  // namespace

struct Router::Table {
    struct Entry {
        std::string method;
        std::string pattern;
        Handler handler;
    };
    std::vector<Entry> entries;  // kept for nest()
    Node root;

    // Walks the pattern from the root, creating missing nodes, and adds the method to the endpoint
    // where it ends. "{}" is too short to be a parameter and counts as a literal.
    void insert(const Entry& entry) {
        Node* node = &root;
        auto segs = split_segments(entry.pattern);
        Endpoint* endpoint = nullptr;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            std::string_view seg = segs[i];
            bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
            if (is_param && seg[1] == '*') {
                if (i + 1 != segs.size())
                    throw std::logic_error("rest parameter must end the pattern: " + entry.pattern);
                if (!node->rest) node->rest = std::make_unique<Endpoint>();
                node->rest_name = std::string(seg.substr(2, seg.size() - 3));
                endpoint = node->rest.get();
                break;
            }
            if (is_param) {
                std::string name(seg.substr(1, seg.size() - 2));
                if (!node->param) {
                    node->param = std::make_unique<Node>();
                    // Patterns that share this position share one node and thus one name:
                    // "/w/{id}" and "/w/{key}/x" cannot both be registered.
                    node->param_name = name;
                } else if (node->param_name != name) {
                    throw std::logic_error("conflicting parameter names in " + entry.pattern);
                }
                node = node->param.get();
            } else {
                auto& child = node->literals[std::string(seg)];
                if (!child) child = std::make_unique<Node>();
                node = child.get();
            }
        }
        if (!endpoint) {
            if (!node->endpoint) node->endpoint = std::make_unique<Endpoint>();
            endpoint = node->endpoint.get();
        }
        if (endpoint->find(entry.method))
            throw std::logic_error("route registered twice: " + entry.method + " " + entry.pattern);
        endpoint->methods.emplace_back(entry.method, entry.handler);
        if (!endpoint->allow.empty()) endpoint->allow += ',';
        endpoint->allow += entry.method;
        // Mirrors the fallback in into_handler(), where a GET handler also answers HEAD.
        if (entry.method == "GET") endpoint->allow += ",HEAD";
    }
};

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
    Table::Entry entry{std::string(method), std::string(pattern), std::move(handler)};
    // Inserting first means that a pattern refused with an exception never reaches entries. The
    // tree gets its own copy of the handler, so the entry can be moved afterwards.
    table_->insert(entry);
    table_->entries.push_back(std::move(entry));
    return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
    for (auto& entry : inner.table_->entries) {
        std::string pattern(prefix);
        // The inner root becomes the prefix itself: under "/api", "/" turns into "/api" and
        // "/users" into "/api/users".
        if (entry.pattern != "/") pattern += entry.pattern;
        route(entry.method, pattern, std::move(entry.handler));
    }
    return *this;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(table_->entries.size());
    for (const auto& entry : table_->entries) out.emplace_back(entry.method, entry.pattern);
    return out;
}

Handler Router::into_handler() && {
    std::shared_ptr<const Table> table(std::move(table_));
    // The coroutine reads `table` through the closure, so the handler object must outlive every
    // reply it has started.
    return [table](Request& req) -> Reply {
        std::string_view path(req.path);
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
        Captures captures;
        const Endpoint* endpoint = match(table->root, path, false, captures);
        if (!endpoint) co_return Response::empty(404);

        // The path has already decided: if "/a/b" has only POST and "/a/{x}" has GET, then GET
        // "/a/b" is answered with 405.
        const Handler* handler = endpoint->find(req.method);
        if (!handler && req.method == "HEAD") handler = endpoint->find("GET");
        if (!handler) {
            Response r = Response::empty(405);
            r.headers.set("allow", endpoint->allow);
            co_return r;
        }
        req.path_params = std::move(captures);
        std::optional<AppError> failure;
        try {
            co_return co_await (*handler)(req);
        } catch (const AppError& e) {
            // The copy outlives the catch block. Other exception types pass through to the caller.
            failure = e;
        }
        co_return error_response(*failure);
    };
}

}  // namespace korvi::http
