#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvi::db {

// A bound statement parameter, the same for both engines. Every value that
// comes from outside reaches SQL only as one of these.
using SqlParam = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using SqlParams = std::vector<SqlParam>;

// params(a, b, ...) in place of a braced SqlParams list: g++ 12 miscompiles a
// braced list inside a co_await expression ("array used as initializer").
template <class... Values>
SqlParams params(Values&&... values) {
    SqlParams out;
    out.reserve(sizeof...(values));
    (out.emplace_back(std::forward<Values>(values)), ...);
    return out;
}

// An optional text as a parameter: NULL when absent.
inline SqlParam optional_text(const std::optional<std::string>& v) { return v ? SqlParam(*v) : SqlParam(); }

// Any optional column value: NULL when empty, integers widened to 64 bits.
template <class T>
SqlParam nullable(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        return static_cast<std::int64_t>(*value);
    } else {
        return *value;
    }
}

}  // namespace korvi::db
