#include "http/extract.hpp"

#include "http/server.hpp"
#include "json/reader.hpp"

namespace korvi::http {

namespace {

bool is_token(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

bool iequal(std::string_view a, std::string_view b) { return iequals(a, b); }

// Parameters after the first ';': name=value or name="quoted", separated by
// ';', blanks allowed only before a name and after a quoted value.
bool valid_parameters(std::string_view s) {
    // An empty string passes, and so does a trailing ';', because the loop just ends. An empty
    // unquoted value passes only at the very end: "a=" is accepted, "a=;b=c" is not.
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t name_start = i;
        while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
        if (i == s.size() || s[i] != '=' || i == name_start) return false;
        ++i;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                auto c = static_cast<unsigned char>(s[i]);
                if (c < 0x20 || c == 0x7F) return false;
                ++i;
            }
            if (i == s.size()) return false;
            ++i;
            while (i < s.size() && s[i] == ' ') ++i;
            if (i < s.size()) {
                if (s[i] != ';') return false;
                ++i;
            }
        } else {
            std::size_t value_start = i;
            while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
            if (i < s.size()) {
                if (s[i] != ';' || i == value_start) return false;
                ++i;
            }
        }
    }
    return true;
}

}  // namespace

bool is_json_content_type(const Headers& headers) {
    auto value = headers.get("content-type");
    if (!value) return false;
    // Bytes from 0x80 up must be stopped here, since the quoted-value scan in valid_parameters
    // rejects only control characters.
    for (char ch : *value) {
        auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
    }
    std::string_view s = *value;
    // type "/" subtype ["+" suffix] [";" parameters]
    auto slash = s.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    auto type = s.substr(0, slash);
    for (char c : type)
        if (!is_token(static_cast<unsigned char>(c))) return false;
    std::size_t i = slash + 1;
    std::size_t plus = std::string_view::npos;
    while (i < s.size() && s[i] != ';') {
        // The last '+' wins, so "a+b+json" has the suffix "json". A '+' right after the slash
        // counts as an ordinary subtype character.
        if (s[i] == '+' && i > slash + 1) plus = i;
        else if (!is_token(static_cast<unsigned char>(s[i]))) return false;
        ++i;
    }
    if (i == slash + 1) return false;
    if (i < s.size() && !valid_parameters(s.substr(i + 1))) return false;
    // For "application/problem+json; charset=utf-8", slash is 11, plus 19 and i 24, giving subtype
    // "problem" and suffix "json", which is accepted.
    auto subtype_end = plus == std::string_view::npos ? i : plus;
    auto subtype = s.substr(slash + 1, subtype_end - slash - 1);
    auto suffix = plus == std::string_view::npos ? std::string_view{} : s.substr(plus + 1, i - plus - 1);
    return iequal(type, "application") && (iequal(subtype, "json") || iequal(suffix, "json"));
}

std::optional<Response> refuse_json_body(const Request& req) {
    // The type is checked first, so an oversized body of the wrong type gets 415, not 413. A body
    // of exactly kBodyLimit bytes passes.
    if (!is_json_content_type(req.headers))
        return Response::text("Expected request with `Content-Type: application/json`", 415);
    if (req.body.size() > kBodyLimit)
        return Response::text("Failed to buffer the request body: length limit exceeded", 413);
    return std::nullopt;
}

Extracted<std::string_view> text_body(const Request& req) {
    if (req.body.size() > kBodyLimit)
        return Response::text("Failed to buffer the request body: length limit exceeded", 413);
    if (!json::valid_utf8(req.body)) return Response::text("Request body didn't contain valid UTF-8", 400);
    // The view borrows req.body, so the request must outlive it and its body stay unchanged.
    return std::string_view(req.body);
}

Response body_refusal(const json::DecodeFault& fault) {
    if (fault.category == json::Category::data)
        return Response::text("Failed to deserialize the JSON body into the target type: " + fault.text(), 422);
    return Response::text("Failed to parse the request body as JSON: " + fault.text(), 400);
}

Response query_refusal(const json::DecodeFault& fault) {
    return Response::text("Failed to deserialize query string: " + fault.text(), 400);
}

}  // namespace korvi::http
