#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::http {

struct Header {
    std::string name;
    std::string value;
};

// Header list with case-insensitive names, in arrival order.
class Headers {
public:
    // First value of the header, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void add(std::string name, std::string value);
    // Replaces every header of that name with one value.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    void reserve(std::size_t n) { list_.reserve(n); }

    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    std::size_t size() const { return list_.size(); }

private:
    std::vector<Header> list_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace korvi::http
