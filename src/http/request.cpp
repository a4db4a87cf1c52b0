#include "http/request.hpp"

#include <algorithm>

namespace korvi::http::detail {

void split_target(std::string_view target, std::string& path, std::string& query) {
    // Absolute form ("http://host/p?q"): drop scheme and authority.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        auto slash = target.find('/', scheme + 3);
        auto mark = target.find('?', scheme + 3);
        std::size_t start = std::min(slash, mark);
        target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
    }
    auto mark = target.find('?');
    std::string_view p = target.substr(0, mark);
    path = p.empty() ? "/" : std::string(p);
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

}  // namespace korvi::http::detail
