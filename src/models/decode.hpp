#pragma once

#include "json/decode_fault.hpp"
#include "json/reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvi::models {

// What JSON values a field takes (and, for queries, what text).
enum class Kind : std::uint8_t { text, boolean, i32, i64, u16, u64, usize, f64, text_map, record };

// required: must be present and not null. optional: absent and null both
// leave it empty (the member is a std::optional). defaulted: absent keeps the
// member's initial value; null is refused.
enum class Presence : std::uint8_t { required, optional, defaulted };

// What a field becomes when a body in array form ends before it.
enum class ArrayEnd : std::uint8_t { fault, take_default };

// Short names for the field tables of the request types; a table file says
// `using namespace models::field_words;`.
namespace field_words {
inline constexpr auto required = Presence::required;
inline constexpr auto optional = Presence::optional;
inline constexpr auto text = Kind::text;
// A field that an array body may leave out at its end.
inline constexpr auto empty = ArrayEnd::take_default;
}  // namespace field_words

using TextMap = std::map<std::string, std::string>;

struct Record;

struct Field {
    std::string_view key;
    Kind kind;
    Presence presence;
    ArrayEnd array_end;
    void* (*member)(void* record);
    const Record& (*nested)();  // Kind::record only
};

// A request type declared once: its name as fault texts quote it and its
// fields in declaration order, which is also the element order of the array form.
struct Record {
    std::string_view name;
    std::span<const Field> fields;
};

namespace detail {

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class V>
consteval bool value_fits(Kind kind) {
    switch (kind) {
        case Kind::text: return std::is_same_v<V, std::string>;
        case Kind::boolean: return std::is_same_v<V, bool>;
        case Kind::i32: return std::is_same_v<V, std::int32_t>;
        case Kind::i64: return std::is_same_v<V, std::int64_t>;
        case Kind::u16: return std::is_same_v<V, std::uint16_t>;
        case Kind::u64:
        case Kind::usize: return std::is_same_v<V, std::uint64_t>;
        case Kind::f64: return std::is_same_v<V, double>;
        case Kind::text_map: return std::is_same_v<V, TextMap>;
        case Kind::record: return requires { { V::record() } -> std::same_as<const Record&>; };
    }
    return false;
}

template <auto Member, class Owner>
void* member_address(void* record) {
    return &(static_cast<Owner*>(record)->*Member);
}

}  // namespace detail

// One field of a declaration; the member's type must be the one its kind and
// presence say (std::optional<...> exactly for optional fields), checked at
// compile time. `Owner` is the record type, given where the member is one of
// a base class (a record that is another library's type plus its decoding).
template <auto Member, class Owner = typename detail::member_traits<decltype(Member)>::owner>
consteval Field field(std::string_view key, Kind kind, Presence presence,
                      ArrayEnd array_end = ArrayEnd::fault) {
    static_assert(std::is_base_of_v<typename detail::member_traits<decltype(Member)>::owner, Owner>);
    using M = typename detail::member_traits<decltype(Member)>::type;
    bool fits = false;
    if constexpr (detail::is_optional<M>::value)
        fits = presence == Presence::optional && kind != Kind::record &&
               detail::value_fits<typename M::value_type>(kind);
    else
        fits = presence != Presence::optional && detail::value_fits<M>(kind);
    if (!fits) throw "the member's type does not fit the field's kind and presence";
    if (presence == Presence::required && array_end != ArrayEnd::fault)
        throw "a required field has no array-form default";
    if (presence == Presence::defaulted && array_end != ArrayEnd::take_default)
        throw "a defaulted field takes its default in the array form too";
    Field f{key, kind, presence, array_end, &detail::member_address<Member, Owner>, nullptr};
    if constexpr (requires { M::record(); }) f.nested = &M::record;
    return f;
}

// The decoders report the JSON reader's fault type.
using json::DecodeFault;

template <class T>
class Decoded {
public:
    Decoded(T value) : value_(std::move(value)) {}
    Decoded(DecodeFault fault) : fault_(std::move(fault)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const DecodeFault& fault() const { return fault_; }

private:
    std::optional<T> value_;
    DecodeFault fault_;
};

// The whole body must be one JSON value of the record, in object or array
// form, with only whitespace after it. `out` is a freshly made record.
std::optional<DecodeFault> decode_json_into(const Record& record, std::string_view body, void* out);
// The raw query text (after '?'). Query records hold text and 64-bit integers only.
std::optional<DecodeFault> decode_query_into(const Record& record, std::string_view query, void* out);

// Both decode in place into the returned object.
template <class T>
Decoded<T> decode_json(std::string_view body) {
    Decoded<T> result{T{}};
    if (auto fault = decode_json_into(T::record(), body, &*result)) result = Decoded<T>(std::move(*fault));
    return result;
}

template <class T>
Decoded<T> decode_query(std::string_view query) {
    Decoded<T> result{T{}};
    if (auto fault = decode_query_into(T::record(), query, &*result)) result = Decoded<T>(std::move(*fault));
    return result;
}

}  // namespace korvi::models
