#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::json {

// What kind of fault a body has: text that is not JSON, text that stops
// early, or well-formed JSON that does not fit what the caller expects.
enum class Category { syntax, eof, data };

// The reader's own fault texts.
enum class Code {
    eof_list,
    eof_object,
    eof_string,
    eof_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character,
    key_must_be_string,
    lone_leading_surrogate,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit,
};

std::string_view message(Code code);
Category category(Code code);

// One step of the way from the top of a body down to a fault.
struct PathSegment {
    std::string key;  // an object key, when index_form is false
    std::size_t index = 0;
    bool index_form = false;
};

// Thrown by the reader and by decoders built on it. The offset is the byte
// position the fault is reported at; the path is filled in while unwinding,
// so it holds the innermost segment first.
class Error : public std::exception {
public:
    Error(Category category, std::string message, std::size_t offset)
        : category(category), message(std::move(message)), offset(offset) {}
    const char* what() const noexcept override { return message.c_str(); }

    Category category;
    std::string message;
    std::size_t offset;
    std::vector<PathSegment> path;
};

// Line (from 1) and column (bytes into the line) of a byte offset.
struct Position {
    std::size_t line;
    std::size_t column;
};
Position position_of(std::string_view input, std::size_t offset);

struct Number {
    enum class Kind { unsigned_integer, signed_integer, floating } kind;
    std::uint64_t u = 0;  // unsigned_integer
    std::int64_t i = 0;   // signed_integer (always negative)
    double f = 0;         // floating
};

// Length of the UTF-8 sequence at the start of the non-empty s; when it is
// not valid, the length of the bad part to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, bool& valid);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// "integer `5`", "floating point `1.5`"
std::string describe(const Number& n);

// Cursor over one JSON text, read in place: no tree is built. Callers peek at
// the next byte and call the reader for the token that starts there. Every
// fault throws Error with the offset that the fault is reported at.
class Reader {
public:
    static constexpr int kMaxDepth = 128;

    // A max_depth below kMaxDepth refuses shallower nesting (never deeper).
    explicit Reader(std::string_view input, int max_depth = kMaxDepth)
        : data_(input.data()), size_(input.size()), max_depth_(max_depth < kMaxDepth ? max_depth : kMaxDepth) {}

    std::string_view input() const { return {data_, size_}; }
    std::size_t offset() const { return pos_; }

    // Skips whitespace; the next byte, or -1 at the end.
    int peek() {
        while (pos_ < size_) {
            char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    void bump() { ++pos_; }

    // Reported where the reader stands, or one byte further (the byte it
    // looked at without taking it).
    [[noreturn]] void fail(Code code) const;
    [[noreturn]] void fail_ahead(Code code) const;
    [[noreturn]] void fail_data(std::string message) const;

    // At the opening quote: the decoded string, a view into the input when it
    // holds no escape, otherwise into buffer (which may be the destination).
    std::string_view string(std::string& buffer);
    // At '-' or a digit.
    Number number();
    // At 'n', 't' or 'f': checks the whole word.
    void literal(std::string_view word);
    // Skips one well-formed value of any kind without keeping it.
    void skip_value();

    // Around every container the caller reads; the reader is at its bracket.
    void enter() {
        if (++depth_ > max_depth_) fail_ahead(Code::recursion_limit);
    }
    void leave() { --depth_; }

    // At the first byte of a value that does not fit: reads it as far as needed
    // to name it and throws "invalid type: <found>, expected <expected>".
    [[noreturn]] void invalid_type(std::string_view expected);

private:
    struct NumberScan {
        bool negative = false;
        bool integral = true;  // no fraction, no exponent, fits 64 bits
        std::uint64_t significand = 0;
    };
    NumberScan scan_number();
    void skip_string();
    // End of the run of bytes from `from` that need no attention in a string.
    std::size_t plain_run(std::size_t from, bool& high) const;
    std::uint16_t hex_escape();
    std::uint32_t unicode_escape();
    int next_or_minus() { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : -1; }
    int raw_peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1; }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int max_depth_;
    int depth_ = 0;
};

}  // namespace korvi::json
