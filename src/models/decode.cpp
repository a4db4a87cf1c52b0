/*
 * Fills a record from a JSON body or a URL query, driven by the record's field table, which gives
 * the key to match, the kind of value to accept and the way to the member. For JSON, BodyDecoder
 * moves the reader forward once and stores values as it meets them, recursing with a nested
 * record's own table. Its faults travel as json::Error, gain path segments while unwinding, and
 * become a DecodeFault with line and column in decode_json_into. Queries are split and
 * form-decoded here and return their faults directly. A fault can leave the record partly filled.
 */
#include "models/decode.hpp"

#include "utils/ascii.hpp"

#include <limits>
#include <stdexcept>

namespace korvi::models {

namespace {

using json::Code;

// Walks the segments backwards, since unwinding stored the innermost first: key "b", index 2, key
// "a" becomes "a[2].b". A fault at the top gives an empty text.
std::string format_path(const std::vector<json::PathSegment>& innermost_first) {
    std::string out;
    for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
        if (it->index_form) {
            out += '[';
            out += std::to_string(it->index);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out += it->key;
        }
    }
    return out;
}

// The words after "expected" in fault texts.
std::string_view type_name(Kind kind) {
    switch (kind) {
        case Kind::text: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::i32: return "i32";
        case Kind::i64: return "i64";
        case Kind::u16: return "u16";
        case Kind::u64: return "u64";
        case Kind::usize: return "usize";
        case Kind::f64: return "f64";
        case Kind::text_map: return "a map";
        case Kind::record: return "a record";
    }
    return "a value";
}

// V must be exactly the member's type, because the cast from void* checks nothing; the field()
// declaration enforces the match at compile time. For an optional member, emplace() first makes it
// hold a fresh V and returns that.
template <class V>
V& slot(void* member, bool optional) {
    if (optional) return static_cast<std::optional<V>*>(member)->emplace();
    return *static_cast<V*>(member);
}

// Reads one body straight into a record: no tree in between.
class BodyDecoder {
public:
    explicit BodyDecoder(std::string_view body) : r_(body) {}

    // Whitespace may follow the record, but another byte is a fault, so "{} {}" is refused.
    void top(const Record& record, void* out) {
        read_record(record, out);
        if (r_.peek() >= 0) r_.fail_ahead(Code::trailing_characters);
    }

private:
    void read_record(const Record& record, void* out) {
        int c = r_.peek();
        if (c == '{') {
            // Entered before the bracket is taken, as the depth fault is reported one byte ahead
            // of the reader, which is then the bracket itself. A throw skips leave(), which does
            // no harm because the decoder is dropped with the fault.
            r_.enter();
            r_.bump();
            read_object(record, out);
            r_.leave();
        } else if (c == '[') {
            r_.enter();
            r_.bump();
            read_array(record, out);
            r_.leave();
        } else if (c < 0) {
            r_.fail_ahead(Code::eof_value);
        } else {
            r_.invalid_type(std::string("struct ").append(record.name));
        }
    }

    // Where a member key must come: after '{' or after a member.
    void before_key(bool& first) {
        // The caller's loop has already ruled out '}' here, so a '}' seen further down can only
        // follow a comma, as in {"a":1,}. A comma straight after '{' is not taken and ends as
        // key_must_be_string.
        int c = r_.peek();
        if (c == ',' && !first) {
            r_.bump();
            c = r_.peek();
        } else if (c < 0) {
            r_.fail_ahead(Code::eof_object);
        } else if (first) {
            first = false;
        } else {
            r_.fail_ahead(Code::expected_object_comma_or_end);
        }
        if (c == '"') return;
        if (c == '}') r_.fail_ahead(Code::trailing_comma);
        // Reached only when the text stops after a comma; without the comma it is eof_object
        // above.
        if (c < 0) r_.fail_ahead(Code::eof_value);
        r_.fail_ahead(Code::key_must_be_string);
    }

    void colon() {
        int c = r_.peek();
        if (c == ':') r_.bump();
        else if (c < 0) r_.fail_ahead(Code::eof_object);
        else r_.fail_ahead(Code::expected_colon);
    }

    // Linear search by exact key. On a match, index is also the field's bit number in the caller's
    // seen mask.
    static const Field* find(const Record& record, std::string_view key, std::size_t& index) {
        for (index = 0; index < record.fields.size(); ++index)
            if (record.fields[index].key == key) return &record.fields[index];
        return nullptr;
    }

    void read_object(const Record& record, void* out) {
        std::uint64_t seen = 0;
        bool first = true;
        // The end of the text also enters the loop, so that before_key reports it.
        while (r_.peek() != '}') {
            before_key(first);
            // The view may point into scratch_, so it holds only until the next key is read.
            std::string_view key = r_.string(scratch_);
            std::size_t index;
            const Field* field = find(record, key, index);
            if (field == nullptr) {
                colon();
                // Unknown keys are skipped whole; the view stays valid, since
                // skipping copies nothing.
                try {
                    r_.skip_value();
                } catch (json::Error& e) {
                    e.path.push_back({std::string(key)});
                    throw;
                }
                continue;
            }
            // The shift is defined because check_size has limited the record to 64 fields.
            const std::uint64_t bit = std::uint64_t{1} << index;
            // Tested before the colon and the value, so a repeat is refused whatever its value is,
            // also after a null. Thrown outside the try below, it names the field in the message
            // and not in the path.
            if (seen & bit) {
                // Reported where the closing brace check leaves the reader.
                if (r_.peek() == '}') r_.bump();
                r_.fail_data("duplicate field `" + std::string(field->key) + "`");
            }
            colon();
            try {
                read_value(*field, field->member(out));
            } catch (json::Error& e) {
                // Uses the table's key, not the local view: reading a nested record or map may
                // have overwritten scratch_ by now.
                e.path.push_back({std::string(field->key)});
                throw;
            }
            seen |= bit;
        }
        // The brace is taken first, so a missing field is reported from behind the object. The
        // first one missing in declaration order is named.
        r_.bump();
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            const Field& f = record.fields[i];
            if (f.presence == Presence::required && !(seen & (std::uint64_t{1} << i)))
                r_.fail_data("missing field `" + std::string(f.key) + "`");
        }
    }

    // Elements are matched to fields by position. Once ']' is seen it stays untaken and ended
    // keeps the remaining rounds from peeking; each remaining field must then allow its default.
    void read_array(const Record& record, void* out) {
        bool first = true;
        bool ended = false;
        const auto count = record.fields.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = record.fields[i];
            if (!ended) {
                int c = r_.peek();
                if (c == ']') {
                    ended = true;
                } else {
                    if (c == ',' && !first) {
                        r_.bump();
                        c = r_.peek();
                        if (c == ']') r_.fail_ahead(Code::trailing_comma);
                        if (c < 0) r_.fail_ahead(Code::eof_value);
                    } else if (c < 0) {
                        r_.fail_ahead(Code::eof_list);
                    } else if (first) {
                        first = false;
                    } else {
                        r_.fail_ahead(Code::expected_list_comma_or_end);
                    }
                    try {
                        read_value(f, f.member(out));
                    } catch (json::Error& e) {
                        e.path.push_back({{}, i, true});
                        throw;
                    }
                    continue;
                }
            }
            // The member keeps the value the fresh record gave it.
            if (f.array_end == ArrayEnd::take_default) continue;
            r_.bump();  // the closing bracket
            // Here i is the position of the first field that cannot be left out, not always the
            // number of elements: if the second of three fields may default and the third may not,
            // ["a"] reports length 2.
            r_.fail_data("invalid length " + std::to_string(i) + ", expected struct " +
                         std::string(record.name) + " with " + std::to_string(count) +
                         (count == 1 ? " element" : " elements"));
        }
        // Each field is settled, by an element or by its default, so only ']' may follow; a
        // further element is a fault, not skipped like an unknown key.
        int c = r_.peek();
        if (c == ']') {
            r_.bump();
            return;
        }
        if (c == ',') {
            r_.bump();
            if (r_.peek() == ']') r_.fail_ahead(Code::trailing_comma);
            r_.fail_ahead(Code::trailing_characters);
        }
        if (c < 0) r_.fail_ahead(Code::eof_list);
        r_.fail_ahead(Code::trailing_characters);
    }

    void read_value(const Field& f, void* member) {
        const bool optional = f.presence == Presence::optional;
        // Only optional fields take null; for others it goes on to the kind's own reader, which
        // refuses it.
        if (optional && r_.peek() == 'n') {
            r_.literal("null");
            return;  // a fresh record's optional member is already empty
        }
        // In the assignments the right side runs first, so an optional number or boolean is
        // engaged only after a successful read. Text and maps are read in place, so their slot is
        // engaged beforehand.
        switch (f.kind) {
            case Kind::text: read_text(slot<std::string>(member, optional)); break;
            case Kind::boolean: slot<bool>(member, optional) = read_bool(); break;
            case Kind::i32: slot<std::int32_t>(member, optional) = read_integer<std::int32_t>(f.kind); break;
            case Kind::i64: slot<std::int64_t>(member, optional) = read_integer<std::int64_t>(f.kind); break;
            case Kind::u16: slot<std::uint16_t>(member, optional) = read_integer<std::uint16_t>(f.kind); break;
            case Kind::u64:
            // Both kinds share one storage type and differ only in the name a fault quotes.
            case Kind::usize: slot<std::uint64_t>(member, optional) = read_integer<std::uint64_t>(f.kind); break;
            case Kind::f64: slot<double>(member, optional) = read_float(); break;
            case Kind::text_map: read_map(slot<TextMap>(member, optional)); break;
            // Passed on without slot(), since field() does not allow optional records.
            case Kind::record: read_record(f.nested(), member); break;
        }
    }

    void read_text(std::string& out) {
        int c = r_.peek();
        if (c == '"') {
            // Escaped text is decoded straight into the member.
            std::string_view v = r_.string(out);
            // Without an escape the view lies in the body and must be copied, as the record may
            // outlive it.
            if (v.data() != out.data()) out.assign(v);
        }
        else if (c < 0) r_.fail_ahead(Code::eof_value);
        else r_.invalid_type(type_name(Kind::text));
    }

    bool read_bool() {
        int c = r_.peek();
        if (c == 't') {
            r_.literal("true");
            return true;
        }
        if (c == 'f') {
            r_.literal("false");
            return false;
        }
        if (c < 0) r_.fail_ahead(Code::eof_value);
        r_.invalid_type(type_name(Kind::boolean));
    }

    json::Number read_number(Kind kind) {
        int c = r_.peek();
        // Other starts, such as '+' or '.', are reported as a wrong type.
        if (c == '-' || (c >= '0' && c <= '9')) return r_.number();
        if (c < 0) r_.fail_ahead(Code::eof_value);
        r_.invalid_type(type_name(kind));
    }

    template <class T>
    T read_integer(Kind kind) {
        // The whole number is read before its range is checked, so range faults are reported from
        // behind it. For u16, 65535 passes and 65536 is an invalid value.
        json::Number n = read_number(kind);
        using L = std::numeric_limits<T>;
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer:
                if (n.u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n.u);
                break;
            case json::Number::Kind::signed_integer:
                // This kind is always negative, so an unsigned target can never hold it and falls
                // through to the invalid value fault.
                if constexpr (L::is_signed)
                    if (n.i >= static_cast<std::int64_t>(L::min())) return static_cast<T>(n.i);
                break;
            case json::Number::Kind::floating:
                // A fraction or exponent is refused even when the value is whole: 5.0 does not fit
                // an i32.
                r_.fail_data("invalid type: " + json::describe(n) + ", expected " + std::string(type_name(kind)));
        }
        r_.fail_data("invalid value: " + json::describe(n) + ", expected " + std::string(type_name(kind)));
    }

    // Integers are accepted too; beyond 2^53 the conversion may round.
    double read_float() {
        json::Number n = read_number(Kind::f64);
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer: return static_cast<double>(n.u);
            case json::Number::Kind::signed_integer: return static_cast<double>(n.i);
            case json::Number::Kind::floating: break;
        }
        return n.f;
    }

    void read_map(TextMap& out) {
        int c = r_.peek();
        if (c != '{') {
            if (c < 0) r_.fail_ahead(Code::eof_value);
            r_.invalid_type(type_name(Kind::text_map));
        }
        r_.enter();
        r_.bump();
        bool first = true;
        while (r_.peek() != '}') {
            before_key(first);
            // Copied because the name is needed as the map key and, after a fault, for the path.
            std::string key(r_.string(scratch_));
            colon();
            try {
                read_text(out[key]);  // a repeated name keeps its last value
            } catch (json::Error& e) {
                e.path.push_back({std::move(key)});
                throw;
            }
        }
        r_.bump();
        r_.leave();
    }

    json::Reader r_;
    // Receives decoded keys that hold escapes, shared by all nesting levels.
    std::string scratch_;
};

// Each maximal bad part of a UTF-8 text becomes one U+FFFD.
std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        bool valid;
        // The length is at least 1 even for a bad part, so the loop always advances.
        std::size_t n = json::utf8_sequence(s, valid);
        if (valid) out.append(s.substr(0, n));
        else out += "\xEF\xBF\xBD";
        s.remove_prefix(n);
    }
    return out;
}

// application/x-www-form-urlencoded: '+' is a space, "%XX" a byte; a '%'
// without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    // Set once a byte above ASCII turns up; pure ASCII needs no UTF-8 pass. That pass waits for
    // the full text because one character may span several escapes, as in "%C3%A9".
    bool high = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < s.size() && util::hex_digit(s[i + 1]) >= 0 && util::hex_digit(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541"
            // becomes "%41" and "%2B" stays a plus.
            c = static_cast<char>(util::hex_digit(s[i + 1]) * 16 + util::hex_digit(s[i + 2]));
            i += 2;
        }
        high |= static_cast<unsigned char>(c) >= 0x80;
        bytes += c;
    }
    return high ? replace_invalid_utf8(bytes) : bytes;
}

// Returns an empty text on success and only then sets value. Digits are checked from the left, so
// the first problem met is the one reported. A leading '+' must arrive as "%2B", since form_decode
// turns a bare one into a space.
std::string_view query_parse_fault(std::string_view text, std::int64_t& value) {
    if (text.empty()) return "cannot parse integer from empty string";
    bool negative = false;
    std::string_view digits = text;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return "invalid digit found in string";
    }
    // Accumulated towards the sign so that the most negative value fits.
    std::int64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return "invalid digit found in string";
        int d = ch - '0';
        if (negative) {
            // Tests before multiplying, as signed overflow is undefined. With v at
            // -922337203685477580, digit 8 gives exactly the minimum and digit 9 is refused.
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return "number too small to fit in target type";
            v = v * 10 - d;
        } else {
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return "number too large to fit in target type";
            v = v * 10 + d;
        }
    }
    value = v;
    return {};
}

// Which fields were met is kept in one 64-bit mask.
void check_size(const Record& record) {
    // A logic_error is not a json::Error, so it reaches the caller instead of becoming a
    // DecodeFault.
    if (record.fields.size() > 64) throw std::logic_error("a record has at most 64 fields");
}

}  // namespace

std::optional<DecodeFault> decode_json_into(const Record& record, std::string_view body, void* out) {
    check_size(record);
    try {
        BodyDecoder(body).top(record, out);
        return std::nullopt;
    } catch (json::Error& e) {
        DecodeFault fault;
        fault.category = e.category;
        fault.path = format_path(e.path);
        fault.message = std::move(e.message);
        fault.has_position = true;
        // The reader tracks only a byte offset; line and column are worked out from the body once
        // a fault needs them.
        auto pos = json::position_of(body, e.offset);
        fault.line = pos.line;
        fault.column = pos.column;
        return fault;
    }
}

std::optional<DecodeFault> decode_query_into(const Record& record, std::string_view query, void* out) {
    check_size(record);
    // Query faults carry a path and a message but no position.
    auto fault = [](std::string path, std::string message) {
        DecodeFault f;
        f.path = std::move(path);
        f.message = std::move(message);
        return std::optional<DecodeFault>(std::move(f));
    };
    std::uint64_t seen = 0;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // Without a further '&' the rest becomes empty and this round is the last.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first '=' splits: "a=b=c" gives "b=c", and a bare "a" counts as having an empty
        // value. Splitting comes before decoding, so an escaped '&' or '=' stays part of its text.
        auto eq = piece.find('=');
        std::string name = form_decode(piece.substr(0, eq));
        std::string value = form_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));

        std::size_t index = 0;
        while (index < record.fields.size() && record.fields[index].key != name) ++index;
        // Unknown names are ignored, even when repeated.
        if (index == record.fields.size()) continue;
        const Field& f = record.fields[index];
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return fault({}, "duplicate field `" + name + "`");
        seen |= bit;
        const bool optional = f.presence == Presence::optional;
        void* member = f.member(out);
        if (f.kind != Kind::text && f.kind != Kind::i64)
            throw std::logic_error("query fields are text or 64-bit integers");
        if (f.kind == Kind::i64) {
            std::int64_t v = 0;
            if (auto why = query_parse_fault(value, v); !why.empty()) return fault(name, std::string(why));
            slot<std::int64_t>(member, optional) = v;
        } else {
            // "a=" leaves an optional text holding an empty string, not empty itself.
            slot<std::string>(member, optional) = std::move(value);
        }
    }
    // Runs after the full query, so a bad or duplicate value is reported ahead of a missing field.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Field& f = record.fields[i];
        if (f.presence == Presence::required && !(seen & (std::uint64_t{1} << i)))
            return fault({}, "missing field `" + std::string(f.key) + "`");
    }
    return std::nullopt;
}

}  // namespace korvi::models
