#pragma once

#include "json/reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvi::json {

class Writer;

// Any JSON value, for handlers that build or inspect free-form JSON. Objects
// keep their keys in ascending byte order at every depth, which is the order
// they are written in. Numbers keep the reader's kind: integers are written
// back exactly, others by the float rule (1e2 becomes 100.0).
class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(n) {}
    Value(std::uint64_t u) : v_(Number{Number::Kind::unsigned_integer, u}) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    // The whole text as one JSON value; nothing when it is not JSON (a syntax
    // fault, trailing bytes, a number out of range, nesting deeper than the
    // reader's limit, or than max_depth). A key given twice keeps its later value.
    static std::optional<Value> parse(std::string_view text, int max_depth = Reader::kMaxDepth);

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Number* as_number() const { return std::get_if<Number>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    // The member `key` of an object; nothing for a missing key or a value
    // that is not an object.
    const Value* find(std::string_view key) const;

    void serialize(Writer& w) const;

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace korvi::json
