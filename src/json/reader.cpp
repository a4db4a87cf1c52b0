/*
 * Reads JSON text in place, moving one cursor, pos_, over data_ and throwing an Error with a byte
 * offset when the text is wrong. string() and number() decode values; skip_value() checks and
 * passes over a value without decoding it, and invalid_type() reads the offending value only to
 * describe it. String scanning rests on plain_run(), which finds the next byte needing attention
 * and notes non-ASCII bytes on the way, so that decoded strings are checked for UTF-8 only when
 * they need it. position_of() turns an offset into a line and column.
 */
#include "json/reader.hpp"

#include "json/writer.hpp"
#include "utils/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace korvi::json {

std::string_view message(Code code) {
    switch (code) {
        case Code::eof_list: return "EOF while parsing a list";
        case Code::eof_object: return "EOF while parsing an object";
        case Code::eof_string: return "EOF while parsing a string";
        case Code::eof_value: return "EOF while parsing a value";
        case Code::expected_colon: return "expected `:`";
        case Code::expected_list_comma_or_end: return "expected `,` or `]`";
        case Code::expected_object_comma_or_end: return "expected `,` or `}`";
        case Code::expected_ident: return "expected ident";
        case Code::expected_value: return "expected value";
        case Code::invalid_escape: return "invalid escape";
        case Code::invalid_number: return "invalid number";
        case Code::number_out_of_range: return "number out of range";
        case Code::invalid_unicode_code_point: return "invalid unicode code point";
        case Code::control_character:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::key_must_be_string: return "key must be a string";
        case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
        case Code::trailing_comma: return "trailing comma";
        case Code::trailing_characters: return "trailing characters";
        case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case Code::recursion_limit: return "recursion limit exceeded";
    }
    // Reached only by a value outside the cases above. Without a default label the compiler can
    // warn when a new code has no text.
    return "invalid JSON";
}

// Separates input that ended too early from input that is malformed. No code maps to
// Category::data; that category comes from fail_data().
Category category(Code code) {
    switch (code) {
        case Code::eof_list:
        case Code::eof_object:
        case Code::eof_string:
        case Code::eof_value: return Category::eof;
        default: return Category::syntax;
    }
}

Position position_of(std::string_view input, std::size_t offset) {
    offset = std::min(offset, input.size());
    auto before = input.substr(0, offset);
    auto last_lf = before.rfind('\n');
    std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return {lines + 1, offset - line_start};
}

// Returns how many bytes to consume: the whole sequence when valid, otherwise the malformed
// prefix, which is at least one byte, so a caller always advances. The bytes E2 82 41 give 2 with
// valid false, leaving 41 to be read on its own. `s` must not be empty, as its first byte is read
// unchecked.
std::size_t utf8_sequence(std::string_view s, bool& valid) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    valid = true;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // Bounds for the second byte only. The narrowed ones refuse overlong forms (after E0 and F0),
    // surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    std::size_t k = 1;
    for (; k <= need && k < s.size(); ++k) {
        unsigned char d = b(k);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    }
    // A byte that cannot start a sequence leaves need at 0 and k at 1, which would satisfy the
    // second test alone; hence need > 0.
    valid = need > 0 && k == need + 1;
    return k;
}

// An empty string is valid. The loop ends because utf8_sequence() never returns 0.
bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        bool valid;
        s.remove_prefix(utf8_sequence(s, valid));
        if (!valid) return false;
    }
    return true;
}

std::string describe(const Number& n) {
    std::string out;
    switch (n.kind) {
        case Number::Kind::unsigned_integer: out = "integer `" + std::to_string(n.u); break;
        case Number::Kind::signed_integer: out = "integer `" + std::to_string(n.i); break;
        case Number::Kind::floating:
            out = "floating point `";
            append_number(out, n.f);
            break;
    }
    // Closes the backtick that each case opened, giving for example "integer `-5`".
    out += '`';
    return out;
}

namespace {

// Takes an int so that the negative end-of-input mark of raw_peek() can be passed in and is simply
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Writes one to four bytes and returns the new end; the caller must have room for four. U+20AC
// becomes E2 82 AC. Surrogates are not refused here, but unicode_escape() never returns one.
char* put_utf8(char* w, std::uint32_t cp) {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

inline bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

}  // namespace

// For errors found after the offending byte was consumed: pos_ is already one past it.
void Reader::fail(Code code) const { throw Error(category(code), std::string(message(code)), pos_); }

// For errors on a byte that was only peeked at. It reports the offset as if the byte had been
// read, so both helpers agree: a bad byte at offset 4 is reported as 5. At the end of input the
// offset stays at size_.
void Reader::fail_ahead(Code code) const {
    throw Error(category(code), std::string(message(code)), std::min(pos_ + 1, size_));
}

void Reader::fail_data(std::string text) const { throw Error(Category::data, std::move(text), pos_); }

// Returns the index of the first quote, backslash or control byte at or after `from`, or size_ if
// there is none. `high` is only ever set, never cleared, so one flag can gather the result of
// several runs over the same string.
std::size_t Reader::plain_run(std::size_t from, bool& high) const {
    std::size_t i = from;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    // A block is loaded only when all 16 bytes lie within the input.
    while (i + 16 <= size_) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + i));
        // SSE2 has no unsigned "less than" for bytes, so max(v, 0x1F) == 0x1F stands in for v <=
        // 0x1F. A byte 0x0A is raised to 0x1F and matches; 0xC3 stays as it is and does not, while
        // a signed comparison would take it for a negative number.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                    _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        // Bytes past the stop may set it too; that only costs a check of the whole string.
        high |= _mm_movemask_epi8(v) != 0;
        // Bit k of the mask belongs to byte k, so the lowest set bit is the first stop in the
        // block.
        if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    // Handles the last bytes that do not fill a block, or the whole run without SSE2.
    while (i < size_ && plain_string_byte(static_cast<unsigned char>(data_[i]))) {
        high |= static_cast<unsigned char>(data_[i]) >= 0x80;
        ++i;
    }
    return i;
}

// Expects pos_ at the opening quote and leaves it behind the closing one. A string without escapes
// is returned as a view into the input and `buffer` stays untouched; otherwise the view points
// into `buffer` and lasts only until that is changed. Callers must therefore keep both alive while
// they use the result.
std::string_view Reader::string(std::string& buffer) {
    if (pos_ >= size_) fail_ahead(Code::eof_value);
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    bool high = false;
    pos_ = plain_run(pos_, high);
    if (pos_ == size_) fail(Code::eof_string);
    if (data_[pos_] == '"') {
        std::string_view out(data_ + start, pos_ - start);
        ++pos_;
        if (high && !valid_utf8(out)) fail(Code::invalid_unicode_code_point);
        return out;
    }
    if (data_[pos_] != '\\') {
        ++pos_;
        fail(Code::control_character);
    }
    // Escapes: decode into buffer, written through a pointer; the buffer
    // grows ahead of each piece, and is cut to the decoded length at the end.
    std::size_t used = pos_ - start;
    // Old contents of a reused buffer are simply overwritten from the front. It is only grown
    // here, so a large one is not resized again for each string.
    if (buffer.size() < 2 * used + 64) buffer.resize(2 * used + 64);
    std::memcpy(buffer.data(), data_ + start, used);
    // Makes sure n more bytes fit and returns the write position. Growing may move the storage, so
    // a pointer from an earlier call must not be used after the next one. At least doubling the
    // size keeps the total copying linear.
    auto room = [&buffer, &used](std::size_t n) {
        if (used + n > buffer.size()) buffer.resize(std::max(used + n, 2 * buffer.size()));
        return buffer.data() + used;
    };
    for (;;) {
        ++pos_;  // the backslash
        int e = next_or_minus();
        // Four bytes cover the longest UTF-8 encoding, so the cases below can write without
        // checks.
        char* w = room(4);
        switch (e) {
            // fail() throws, so control does not run into the next case.
            case -1: fail(Code::eof_string);
            case '"': case '\\': case '/': *w++ = static_cast<char>(e); break;
            case 'b': *w++ = '\b'; break;
            case 'f': *w++ = '\f'; break;
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            case 'u': w = put_utf8(w, unicode_escape()); break;
            default: fail(Code::invalid_escape);
        }
        used = static_cast<std::size_t>(w - buffer.data());
        const std::size_t run = pos_;
        pos_ = plain_run(pos_, high);
        if (pos_ == size_) fail(Code::eof_string);
        std::memcpy(room(pos_ - run), data_ + run, pos_ - run);
        used += pos_ - run;
        char c = data_[pos_];
        if (c == '"') break;
        if (c != '\\') {
            ++pos_;
            fail(Code::control_character);
        }
    }
    ++pos_;
    buffer.resize(used);
    std::string_view out = buffer;
    // The check covers the joined result, so a raw multi-byte sequence cut in two by an escape is
    // refused too.
    if (high && !valid_utf8(out)) fail(Code::invalid_unicode_code_point);
    return out;
}

// Reads exactly four hex digits, the cursor being just past the "u". "20AC" builds up as 0x2,
// 0x20, 0x20A, 0x20AC, so the value fits 16 bits.
std::uint16_t Reader::hex_escape() {
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        int c = next_or_minus();
        if (c < 0) fail(Code::eof_string);
        int h = util::hex_digit(c);
        if (h < 0) fail(Code::invalid_escape);
        value = value * 16 + static_cast<unsigned>(h);
    }
    return static_cast<std::uint16_t>(value);
}

std::uint32_t Reader::unicode_escape() {
    unsigned n = hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) fail(Code::lone_leading_surrogate);
    if (n < 0xD800 || n > 0xDBFF) return n;
    // A leading surrogate needs its trailing half right after it.
    for (char expected : {'\\', 'u'}) {
        int c = raw_peek();
        if (c < 0) fail(Code::eof_string);
        ++pos_;
        if (c != expected) fail(Code::unexpected_end_of_hex_escape);
    }
    unsigned n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(Code::lone_leading_surrogate);
    return (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
}

void Reader::skip_string() {
    if (pos_ >= size_) fail_ahead(Code::eof_value);
    ++pos_;
    bool high = false;  // skipped text is not checked for UTF-8
    for (;;) {
        pos_ = plain_run(pos_, high);
        if (pos_ == size_) fail(Code::eof_string);
        char c = data_[pos_++];
        if (c == '"') return;
        if (c != '\\') fail(Code::control_character);
        int e = next_or_minus();
        switch (e) {
            case -1: fail(Code::eof_string);
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': hex_escape(); break;
            default: fail(Code::invalid_escape);
        }
    }
}

// Checks the number's grammar and moves pos_ past it. The significand is gathered along the way
// and is meaningful only while `integral` holds; a fraction, an exponent or too many digits clears
// that flag, so "1e2" counts as a float although its value is whole.
Reader::NumberScan Reader::scan_number() {
    NumberScan scan;
    scan.negative = pos_ < size_ && data_[pos_] == '-';
    if (scan.negative) ++pos_;
    int c = next_or_minus();
    if (c < 0) fail(Code::eof_value);
    if (c == '0') {
        // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
        if (is_digit(raw_peek())) fail_ahead(Code::invalid_number);
    } else if (c >= '1' && c <= '9') {
        scan.significand = static_cast<std::uint64_t>(c - '0');
        while (is_digit(raw_peek())) {
            auto d = static_cast<std::uint64_t>(data_[pos_] - '0');
            // The test is rearranged so that it cannot overflow itself. With 1844674407370955161
            // gathered so far, a next digit 5 still fits (the 64-bit maximum ends in 5), while for
            // 6 the quotient drops to 1844674407370955160 and the number turns into a float.
            if (scan.integral && scan.significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                scan.integral = false;  // more digits than 64 bits hold: a float
            if (scan.integral) scan.significand = scan.significand * 10 + d;
            ++pos_;
        }
    } else {
        fail(Code::invalid_number);
    }
    if (raw_peek() == '.') {
        ++pos_;
        // A point needs a digit after it: "1." at the end of input is an early end, "1.x" an
        // invalid number.
        if (!is_digit(raw_peek())) fail_ahead(raw_peek() < 0 ? Code::eof_value : Code::invalid_number);
        while (is_digit(raw_peek())) ++pos_;
        scan.integral = false;
    }
    if (raw_peek() == 'e' || raw_peek() == 'E') {
        ++pos_;
        if (raw_peek() == '+' || raw_peek() == '-') ++pos_;
        int d = next_or_minus();
        if (d < 0) fail(Code::eof_value);
        if (!is_digit(d)) fail(Code::invalid_number);
        while (is_digit(raw_peek())) ++pos_;
        scan.integral = false;
    }
    return scan;
}

// Picks the narrowest fitting kind: "5" is unsigned, "-5" signed, "5.0" floating, and
// 18446744073709551616, one above the unsigned 64-bit range, floating as well.
Number Reader::number() {
    const std::size_t start = pos_;
    const auto [negative, integral, significand] = scan_number();

    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (integral && !negative) return {Number::Kind::unsigned_integer, significand, 0, 0};
    if (integral && significand != 0 && significand <= kMinMagnitude) {
        // 2^63 does not fit a positive int64_t, so the minimum cannot be formed by negation and is
        // given directly.
        auto i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(significand);
        return {Number::Kind::signed_integer, 0, i, 0};
    }
    // Everything else, -0 and integers beyond 64 bits included, reads as a float.
    double f = 0;
    // scan_number() has already checked the text, so the result can only fail by range. Overflow
    // and underflow share one error code, which is why the block below works out the size of the
    // number from its digits.
    auto r = std::from_chars(data_ + start, data_ + pos_, f);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is refused.
        std::string_view text(data_ + start, pos_ - start);
        auto e_at = text.find_first_of("eE");
        auto mantissa = text.substr(0, e_at);
        long long exponent = 0;
        if (e_at != std::string_view::npos) {
            auto digits = text.substr(e_at + 1);
            bool exp_negative = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
            // The cap keeps an exponent with very many digits from overflowing long long; at that
            // size only its sign still matters.
            for (char d : digits) exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000);
            if (exp_negative) exponent = -exponent;
        }
        auto first_nonzero = mantissa.find_first_of("123456789");
        auto point = mantissa.find('.');
        if (point == std::string_view::npos) point = mantissa.size();
        // Decimal magnitude: 10^(m-1) <= |value| < 10^m.
        long long magnitude = 0;
        // For "123e400" the first digit is at 0 and the point counts as 3, giving 3 + 400 = 403.
        // For "0.001e-400" the point is at 1 and the first nonzero digit at 4, giving 1 - 4 + 1 -
        // 400 = -402. A minus sign shifts both offsets alike and cancels out.
        if (first_nonzero == std::string_view::npos) magnitude = 0;
        else if (first_nonzero < point) magnitude = static_cast<long long>(point - first_nonzero) + exponent;
        else magnitude = static_cast<long long>(point) - static_cast<long long>(first_nonzero) + 1 + exponent;
        // Doubles run out near 1e308 and 1e-324, far from 1 on either side, so the sign of the
        // magnitude is enough to tell the two apart.
        if (magnitude > 0) fail(Code::number_out_of_range);
        f = negative ? -0.0 : 0.0;
    }
    return {Number::Kind::floating, 0, 0, f};
}

// The caller has already matched the first letter, so it is stepped over without a comparison.
// What follows the word is not looked at: "nullx" passes here and leaves "x" to the caller.
void Reader::literal(std::string_view word) {
    if (pos_ >= size_) fail_ahead(Code::eof_value);
    ++pos_;
    for (char expected : word.substr(1)) {
        int c = next_or_minus();
        if (c < 0) fail(Code::eof_value);
        if (c != static_cast<unsigned char>(expected)) fail(Code::expected_ident);
    }
}

// Walks one value with a loop and a small stack instead of recursion. For [1,{"a":2}] the list is
// pushed and 1 scanned, the comma leads to the object, which is pushed and its key read, then 2 is
// scanned; "}" and "]" pop both entries, and the empty stack ends the walk.
void Reader::skip_value() {
    // Containers opened inside this value, innermost last; true for an object.
    bool is_object[kMaxDepth + 1];
    int open = 0;

    // Consumes a key and its colon, leaving the cursor before the value. Empty objects are handled
    // before this is called, so a "}" here can only follow a comma.
    auto member_key = [this] {
        int c = peek();
        if (c == '"') skip_string();
        else if (c < 0) fail_ahead(Code::eof_object);
        else if (c == '}') fail_ahead(Code::trailing_comma);
        else fail_ahead(Code::key_must_be_string);
        c = peek();
        if (c == ':') ++pos_;
        else if (c < 0) fail_ahead(Code::eof_object);
        else fail_ahead(Code::expected_colon);
    };

    for (;;) {
        int c = peek();
        switch (c) {
            case -1: fail_ahead(Code::eof_value);
            case 'n': literal("null"); break;
            case 't': literal("true"); break;
            case 'f': literal("false"); break;
            case '"': skip_string(); break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': scan_number(); break;
            case '[':
            case '{': {
                // enter() must come before the write to is_object, whose index is not checked
                // here. Each enter() is paired with a leave() when the container closes.
                enter();
                ++pos_;
                bool object = c == '{';
                // An empty container is a finished value at once, so it is never pushed.
                if (peek() == (object ? '}' : ']')) {
                    ++pos_;
                    leave();
                    break;
                }
                is_object[open++] = object;
                if (object) member_key();
                continue;  // the first member's value
            }
            default: fail_ahead(Code::expected_value);
        }
        // A value is done: close containers until one takes another member.
        for (;;) {
            if (open == 0) return;
            bool object = is_object[open - 1];
            int d = peek();
            if (d == ',') {
                ++pos_;
                if (object) {
                    member_key();
                } else if (peek() == ']') {
                    fail_ahead(Code::trailing_comma);
                }
                // Leaves only the inner loop; the outer one then reads the next member's value.
                break;
            }
            if (d == (object ? '}' : ']')) {
                ++pos_;
                leave();
                --open;
                continue;
            }
            if (d < 0) fail_ahead(object ? Code::eof_object : Code::eof_list);
            fail_ahead(object ? Code::expected_object_comma_or_end : Code::expected_list_comma_or_end);
        }
    }
}

// Always throws. Scalars are read in full, so a malformed one reports its own syntax error
// instead, and the offset lands behind the value; lists and objects are only named, with the
// cursor left at the bracket. A 5 where text was wanted gives "invalid type: integer `5`, expected
// a string" if `expected` is "a string".
void Reader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case -1: fail_ahead(Code::eof_value);
        case 'n': literal("null"); found = "null"; break;
        case 't': literal("true"); found = "boolean `true`"; break;
        case 'f': literal("false"); found = "boolean `false`"; break;
        case '"': {
            // Must outlive the call below, since string() may return a view into it.
            std::string scratch;
            found = "string ";
            append_escaped(found, string(scratch));
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': found = describe(number()); break;
        default: fail_ahead(Code::expected_value);
    }
    std::string text = "invalid type: ";
    text += found;
    text += ", expected ";
    text += expected;
    fail_data(std::move(text));
}

}  // namespace korvi::json
