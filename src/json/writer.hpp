#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvi::json {

class Writer;

// A record that writes itself as one JSON object.
template <class T>
concept Serializable = requires(const T& t, Writer& w) { t.serialize(w); };

// JSON writer. The compact layout has no blanks and no line breaks; the pretty
// layout (stored in the sync log) puts each member on its own line, indented by
// two spaces per level, with ": " between key and value. Objects are written in
// the order the caller gives the keys; maps go out with their keys sorted.
class Writer {
public:
    enum class Layout { compact, pretty };

    Writer() = default;
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
    explicit Writer(Layout layout) : pretty_(layout == Layout::pretty) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& string(std::string_view s);
    Writer& integer(std::int64_t v);
    Writer& unsigned_integer(std::uint64_t v);
    // A float keeps a fractional part (75.0 stays 75.0); non-finite values are null.
    Writer& number(double v);
    Writer& boolean(bool v);
    Writer& null();
    // An already written JSON value.
    Writer& raw(std::string_view json);

    // The JSON form of a C++ value: texts, booleans, integers, floats, nullptr,
    // optionals (null when empty), vectors (arrays), string-keyed or integer-keyed
    // maps (objects, keys sorted) and Serializable records.
    template <class T>
    Writer& value(const T& v);

    // key(k) then value(v): the one-line form every record writer uses.
    template <class T>
    Writer& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void before_value();
    void close(char c);
    void new_line();
    template <class Map>
    Writer& sorted_object(const Map& m);

    std::string out_;
    // One entry per open container: true once it holds a member.
    std::vector<bool> has_member_;
    bool after_key_ = false;
    bool pretty_ = false;
};

// Appends s as a quoted JSON string: quote, backslash and control characters
// escaped, everything else (non-ASCII and the slash included) as it is.
void append_escaped(std::string& out, std::string_view s);
// Appends the float form used in replies: shortest round-trip digits, plain
// decimal from 1e-5 up to 1e16 (always with a fractional part), exponent form
// with a signed exponent outside that range, null for NaN and the infinities.
void append_number(std::string& out, double v);

// The compact JSON text of one value.
template <class T>
std::string to_string(const T& v) {
    Writer w;
    w.value(v);
    return std::move(w).take();
}

// The pretty JSON text of one value.
template <class T>
std::string to_pretty_string(const T& v) {
    Writer w(Writer::Layout::pretty);
    w.value(v);
    return std::move(w).take();
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class... R>
struct is_map<std::map<K, V, R...>> : std::true_type {};
template <class K, class V, class... R>
struct is_map<std::unordered_map<K, V, R...>> : std::true_type {};
}  // namespace detail

template <class T>
Writer& Writer::value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return boolean(v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
        return null();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return string(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        return unsigned_integer(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return number(static_cast<double>(v));
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? value(*v) : null();
    } else if constexpr (detail::is_vector<T>::value) {
        begin_array();
        for (const auto& e : v) value(e);
        return end_array();
    } else if constexpr (detail::is_map<T>::value) {
        return sorted_object(v);
    } else {
        static_assert(Serializable<T>, "no JSON form for this type");
        v.serialize(*this);
        return *this;
    }
}

template <class Map>
Writer& Writer::sorted_object(const Map& m) {
    using Key = typename Map::key_type;
    // Integer keys are written as their decimal text; text keys are viewed, not copied.
    using KeyText = std::conditional_t<std::is_integral_v<Key>, std::string, std::string_view>;
    std::vector<std::pair<KeyText, const typename Map::mapped_type*>> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) {
        if constexpr (std::is_integral_v<Key>) {
            entries.emplace_back(std::to_string(k), &v);
        } else {
            entries.emplace_back(std::string_view(k), &v);
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    begin_object();
    for (const auto& [k, v] : entries) field(k, *v);
    return end_object();
}

}  // namespace korvi::json
