/*
 * Header names are stored as given and matched by a linear scan that ignores ASCII case.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace korvi::http {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z folds, whatever the locale; other bytes must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The view points into the stored value, so a later add, set or remove can invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& h : list_)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
    list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
    // The new entry lands at the end, not in the old one's place.
    remove(name);
    list_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

}  // namespace korvi::http
