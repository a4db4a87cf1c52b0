/*
 * Builds a Value tree from JSON text by recursive descent over a Reader, and walks such a tree
 * back out through a Writer. Parsing peeks at the next byte to choose a branch and leaves the
 * decoding of each token to the Reader. A fault at any depth unwinds as an Error and ends as an
 * empty optional, so callers never see a half-built tree.
 */
#include "json/value.hpp"

#include "json/writer.hpp"

namespace korvi::json {
namespace {

// Recursion stays within the reader's depth limit (enter() refuses deeper).
Value read_value(Reader& r) {
    switch (r.peek()) {
        case -1: r.fail_ahead(Code::eof_value);
        case 'n': r.literal("null"); return Value();
        case 't': r.literal("true"); return Value(true);
        case 'f': r.literal("false"); return Value(false);
        case '"': {
            std::string buffer;
            return Value(std::string(r.string(buffer)));
        }
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Value(r.number());
        case '[': {
            // Depth is counted while the reader still stands at the bracket. With a max_depth of
            // 1, "[[1]]" is refused at the second bracket, where the count reaches 2.
            r.enter();
            r.bump();
            Value::Array items;
            if (r.peek() == ']') {
                r.bump();
                r.leave();
                return Value(std::move(items));
            }
            for (;;) {
                items.push_back(read_value(r));
                int c = r.peek();
                if (c == ']') break;
                if (c < 0) r.fail_ahead(Code::eof_list);
                if (c != ',') r.fail_ahead(Code::expected_list_comma_or_end);
                r.bump();
                // Checked here because another round would send the ']' to read_value, and "[1,]"
                // would be reported as expected_value instead of trailing_comma.
                if (r.peek() == ']') r.fail_ahead(Code::trailing_comma);
            }
            r.bump();
            r.leave();
            return Value(std::move(items));
        }
        case '{': {
            r.enter();
            r.bump();
            Value::Object members;
            if (r.peek() == '}') {
                r.bump();
                r.leave();
                return Value(std::move(members));
            }
            std::string buffer;
            for (;;) {
                int c = r.peek();
                if (c < 0) r.fail_ahead(Code::eof_object);
                // The empty object has already returned, so a '}' at this point can only follow a
                // comma, as in {"a":1,}.
                if (c == '}') r.fail_ahead(Code::trailing_comma);
                if (c != '"') r.fail_ahead(Code::key_must_be_string);
                // The key needs its own copy: the returned view may point into buffer, which the
                // next key with an escape overwrites.
                std::string key(r.string(buffer));
                c = r.peek();
                if (c < 0) r.fail_ahead(Code::eof_object);
                if (c != ':') r.fail_ahead(Code::expected_colon);
                r.bump();
                // Assigning over an existing entry makes the later duplicate win: {"a":1,"a":2}
                // keeps 2, where a plain insert would keep 1.
                members.insert_or_assign(std::move(key), read_value(r));
                c = r.peek();
                if (c == '}') break;
                if (c < 0) r.fail_ahead(Code::eof_object);
                if (c != ',') r.fail_ahead(Code::expected_object_comma_or_end);
                r.bump();
            }
            r.bump();
            r.leave();
            return Value(std::move(members));
        }
        default: r.fail_ahead(Code::expected_value);
    }
}

}  // namespace

std::optional<Value> Value::parse(std::string_view text, int max_depth) {
    try {
        Reader r(text, max_depth);
        Value v = read_value(r);
        // peek() skips whitespace first, so "1 " is accepted while "1 2" fails at the second
        // number.
        if (r.peek() >= 0) r.fail_ahead(Code::trailing_characters);
        return v;
    } catch (const Error&) {
        // Only the reader's faults become an empty result; other exceptions, such as a failed
        // allocation, pass through to the caller.
        return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    const auto* object = as_object();
    if (!object) return nullptr;
    auto it = object->find(key);
    // The pointer leads into this value's own map, so it must not outlive the value or the removal
    // of that member.
    return it == object->end() ? nullptr : &it->second;
}

void Value::serialize(Writer& w) const {
    struct Visit {
        Writer& w;
        void operator()(std::monostate) const { w.null(); }
        void operator()(bool b) const { w.boolean(b); }
        void operator()(const Number& n) const {
            switch (n.kind) {
                case Number::Kind::unsigned_integer: w.unsigned_integer(n.u); break;
                case Number::Kind::signed_integer: w.integer(n.i); break;
                case Number::Kind::floating: w.number(n.f); break;
            }
        }
        void operator()(const std::string& s) const { w.string(s); }
        void operator()(const Array& a) const {
            w.begin_array();
            // Each child goes back through serialize on the same Writer, which tracks commas and
            // nesting across the recursion.
            for (const auto& item : a) item.serialize(w);
            w.end_array();
        }
        void operator()(const Object& o) const {
            w.begin_object();
            for (const auto& [k, v] : o) {
                w.key(k);
                v.serialize(w);
            }
            w.end_object();
        }
    };
    std::visit(Visit{w}, v_);
}

}  // namespace korvi::json
