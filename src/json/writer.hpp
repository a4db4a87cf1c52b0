#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::json {

// Compact JSON writer: no blanks, no line breaks. Objects are written in the
// order the caller gives the keys; callers that build free-form maps sort first.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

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

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    // One entry per open container: true once it holds a member.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

// Appends s as a quoted JSON string: quote, backslash and control characters
// escaped, everything else (non-ASCII included) as it is.
void append_escaped(std::string& out, std::string_view s);
// Appends the float form used in replies.
void append_number(std::string& out, double v);

}  // namespace korvi::json
