/*
 * Appends JSON text to one output string and works out commas, line breaks and indentation from a
 * little state. Each key or value first passes through before_value, which consults a stack with
 * one flag per open container and a flag saying that a key awaits its value. Callers must pair
 * each begin with its matching end and follow each key with exactly one value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

namespace korvi::json {

void Writer::new_line() {
    out_ += '\n';
    out_.append(2 * has_member_.size(), ' ');
}

void Writer::before_value() {
    // The key already wrote the comma and line break for this member, so its value follows
    // directly on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_member_.empty()) {
        // For [1,2], the first value finds false and only sets the flag; the second finds true and
        // writes the comma. At top level the stack is empty and nothing is written.
        if (has_member_.back()) out_ += ',';
        has_member_.back() = true;
        if (pretty_) new_line();
    }
}

void Writer::close(char c) {
    bool had_member = has_member_.back();
    // Popping before new_line() indents the closing bracket at the level of the line that opened
    // it. An empty container skips the line break and stays "{}" or "[]".
    has_member_.pop_back();
    if (pretty_ && had_member) new_line();
    out_ += c;
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    // Pushed only after before_value(), which has to see the enclosing container's flag, not this
    // one's.
    has_member_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    has_member_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    before_value();
    // The longest 64-bit result, "-9223372036854775808", takes 20 characters, so the conversion
    // cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::number(double v) {
    before_value();
    append_number(out_, v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    // The text is copied unchanged, so it must be one complete value; the pretty layout does not
    // re-indent it.
    before_value();
    out_ += json;
    return *this;
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Bytes that need no escape are left to be appended as one run beginning at start. The
        // unsigned cast above matters where char is signed: UTF-8 bytes from 0x80 up would
        // otherwise be negative and count as control characters.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    double magnitude = std::fabs(v);
    // Zero needs its own test because it lies below 1e-5; negative zero comes out as "-0.0".
    if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        // Shortest digits in plain notation; a whole number still reads as a float.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        out += text;
        if (text.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Shortest digits in exponent notation: "1.5e-07" becomes "1.5e-7".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = text.find('e');
    out += text.substr(0, e + 2);  // mantissa, 'e' and the exponent's sign
    auto digits = text.substr(e + 2);
    // 1e16 arrives as "1e+16" and is unchanged, since only leading zeros go. If the digits were
    // all zeros, the last one would be kept.
    auto first = digits.find_first_not_of('0');
    out += digits.substr(first == std::string_view::npos ? digits.size() - 1 : first);
}

}  // namespace korvi::json
