#include "service/code_snippets.hpp"

#include "json/writer.hpp"
#include "service/http_response_analysis.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvi::service::http_client_service {
namespace {

using namespace std::string_view_literals;

// Matched as raw UTF-8 bytes, three per separator, because the text is walked byte by byte.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

void append_hex_escape(std::string& out, unsigned char c, std::string_view prefix, std::string_view suffix) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    out.append(prefix).append(digits, 2).append(suffix);
}

// Bytes from 0x80 up are not counted, so multi-byte UTF-8 passes through the escapers unchanged.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// ---- POSIX shell: single quotes hold everything but the quote itself.

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// A method of plain letters, digits and "-_." stands bare, as in the template.
std::string shell_word(std::string_view text) {
    // Only upper-case letters pass, which fits the upper-cased method that curl hands in. Empty
    // text is quoted too, since a bare empty word would vanish from the command line.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
    return plain ? std::string(text) : shell_quoted(text);
}

// ---- Single-quoted JavaScript and Python strings (without the quotes).

enum class Script { javascript, python };

std::string script_escaped(std::string_view text, Script language) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::string_view rest = text.substr(i);
        // This test has to come before the final branch, which would copy the separator bytes raw.
        // Adding 2 here plus the loop's own step moves past all three bytes.
        if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
            out += rest.starts_with(kLineSeparator) ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            // A raw CR or LF would break a single-quoted literal across lines.
            out += "\\r";
        } else if (c == '\t' && language == Script::python) {
            // Python gets the short form; in JavaScript a tab falls through to the next branch and
            // comes out as \x09.
            out += "\\t";
        } else if (is_control(c)) {
            append_hex_escape(out, c, "\\x", "");
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- Double-quoted Go and Rust strings (without the quotes).

enum class Native { go, rust };

std::string native_escaped(std::string_view text, Native language) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (!is_control(c)) out += ch;
                else if (language == Native::go) append_hex_escape(out, c, "\\x", "");
                else append_hex_escape(out, c, "\\u{", "}");
        }
    }
    return out;
}

// Go drops a CR from a raw string, and a backtick would end it.
std::string go_body_literal(std::string_view body) {
    // A body such as {"a":1} stays readable between backticks; one holding a backtick or CR falls
    // back to an escaped, double-quoted literal.
    if (body.find_first_of("`\r") == std::string_view::npos) return "`" + std::string(body) + "`";
    return "\"" + native_escaped(body, Native::go) + "\"";
}

// A raw string with one more # than the longest run after a quote in the
// body, so the body cannot close it; with a CR (not allowed in a raw
// string) a plain literal.
std::string rust_body_literal(std::string_view body) {
    if (body.find('\r') != std::string_view::npos) return "\"" + native_escaped(body, Native::rust) + "\"";
    std::size_t longest = 0;
    for (std::size_t q = body.find('"'); q != std::string_view::npos; q = body.find('"', q + 1)) {
        // Counts the # signs right after the quote at q. For a"##b the quote is at 1 and the run
        // ends at 4, so 4 - 1 - 1 = 2 and the literal is fenced with three. If the body ends
        // within the run, its size serves as the end.
        std::size_t end = body.find_first_not_of('#', q + 1);
        longest = std::max(longest, (end == std::string_view::npos ? body.size() : end) - q - 1);
    }
    std::string hashes(std::max<std::size_t>(1, longest + 1), '#');
    return "r" + hashes + "\"" + std::string(body) + "\"" + hashes;
}

// ---- A JSON body as a Python literal: true, false and null outside strings
// become True, False and None; the blanks around it go (a line break after
// "data =" would end the statement).

std::string python_literal(std::string_view json) {
    // Needs JSON with at least one non-blank character: for blank text first would be npos and
    // substr would throw std::out_of_range. python_body calls this only when body_is_json is set.
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t first = json.find_first_not_of(blanks);
    json = json.substr(first, json.find_last_not_of(blanks) - first + 1);
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            out += c;
            // Copies an escaped character together with its backslash, so that \" does not end the
            // string. This relies on valid JSON, where a backslash inside a string is never the
            // last character.
            if (c == '\\') out += json[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        // Outside strings, valid JSON has these words only as whole tokens, so a prefix match is
        // enough: {"a": true, "b": "null"} becomes {"a": True, "b": "null"}. Each branch skips the
        // word's length less one, as the loop adds the last step.
        std::string_view rest = json.substr(i);
        if (c == '"') {
            in_string = true;
            out += c;
        } else if (rest.starts_with("true")) {
            out += "True";
            i += 3;
        } else if (rest.starts_with("false")) {
            out += "False";
            i += 4;
        } else if (rest.starts_with("null")) {
            out += "None";
            i += 3;
        } else {
            out += c;
        }
    }
    return out;
}

// The request's values as each template takes them.
struct Parts {
    std::string upper;  // the method upper-cased (full Unicode mapping)
    std::string lower;  // that lower-cased again
    std::string url;
    std::string body;   // empty: no body
    bool body_is_json = false;
    // Pasted as it stands into the JavaScript and Python templates, where it reads as an object or
    // dict literal.
    std::string headers;  // pretty JSON, "{}" without headers
    // Not owned: points into the payload held by generate_snippets and must be set before curl
    // dereferences it.
    const models::TextMap* header_map = nullptr;
};

std::string curl(const Parts& p) {
    std::string out = "curl -X " + shell_word(p.upper) + " " + shell_quoted(p.url);
    for (const auto& [name, value] : *p.header_map) {
        // Name and value are joined before quoting, so the shell sees one argument per header.
        std::string item = name;
        item.append(": ").append(value);
        out += " \\\n  -H " + shell_quoted(item);
    }
    // --data-raw sends a leading @ literally, where --data would read a file.
    if (!p.body.empty()) out += " \\\n  --data-raw " + shell_quoted(p.body);
    return out;
}

std::string js(std::string_view text) { return "'" + script_escaped(text, Script::javascript) + "'"; }
std::string py(std::string_view text) { return "'" + script_escaped(text, Script::python) + "'"; }

std::string javascript_fetch(const Parts& p) {
    std::string out = "fetch(" + js(p.url) + ", {\n  method: " + js(p.upper) + ",\n  headers: " + p.headers;
    // The comma leads each optional property, so leaving out the body leaves no gap. JSON {"a":1}
    // becomes JSON.stringify({"a":1}), while other text becomes a quoted string.
    if (!p.body.empty()) out += ",\n  body: " + (p.body_is_json ? "JSON.stringify(" + p.body + ")" : js(p.body));
    out += "\n})\n"
           "  .then(res => res.json())\n"
           "  .then(data => console.log(data))\n"
           "  .catch(err => console.error(err));";
    return out;
}

std::string javascript_axios(const Parts& p) {
    std::string out = "import axios from 'axios';\n\nconst response = await axios({\n  method: " + js(p.lower) +
                      ",\n  url: " + js(p.url) + ",\n  headers: " + p.headers;
    // A JSON body goes in as an object literal, which axios serialises itself.
    if (!p.body.empty()) out += ",\n  data: " + (p.body_is_json ? p.body : js(p.body));
    out += "\n});\nconsole.log(response.data);";
    return out;
}

std::string python_requests(const Parts& p) {
    constexpr std::array kShortcuts{"get"sv, "post"sv, "put"sv, "patch"sv, "delete"sv, "head"sv, "options"sv};
    bool shortcut = std::find(kShortcuts.begin(), kShortcuts.end(), p.lower) != kShortcuts.end();
    std::string out = "import requests\n\nheaders = " + p.headers + "\n";
    // requests sends a str body as Latin-1 and fails on anything beyond it.
    if (!p.body.empty())
        out += "data = " + (p.body_is_json ? python_literal(p.body) : py(p.body) + ".encode('utf-8')") + "\n";
    out += shortcut ? "response = requests." + p.lower + "(\n" : "response = requests.request(\n    " + py(p.upper) + ",\n";
    out += "    " + py(p.url) + ",\n    headers=headers";
    if (!p.body.empty()) out += p.body_is_json ? ",\n    json=data" : ",\n    data=data";
    out += "\n)\nprint(response.json())";
    return out;
}

// httpx takes text or bytes as content=, a JSON value as json=.
std::string python_httpx(const Parts& p) {
    std::string body = p.body.empty()      ? "content=None"
                       : p.body_is_json ? "json=" + python_literal(p.body)
                                        : "content=" + py(p.body);
    return "import httpx\n\nwith httpx.Client() as client:\n    response = client.request(\n        method=" +
           py(p.upper) + ",\n        url=" + py(p.url) + ",\n        headers=" + p.headers + ",\n        " + body +
           "\n    )\n    print(response.text)";
}

// The reader is emitted even for an empty body, which keeps the "strings" import in use; Go
// refuses to compile unused imports.
std::string go_native(const Parts& p) {
    return "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"net/http\"\n\t\"strings\"\n)\n\nfunc main() {\n"
           "\tbodyReader := strings.NewReader(" + go_body_literal(p.body) + ")\n"
           "\treq, err := http.NewRequest(\"" + native_escaped(p.upper, Native::go) + "\", \"" +
           native_escaped(p.url, Native::go) + "\", bodyReader)\n"
           "\tif err != nil {\n\t\tpanic(err)\n\t}\n"
           "\tresp, err := http.DefaultClient.Do(req)\n"
           "\tif err != nil {\n\t\tpanic(err)\n\t}\n"
           "\tdefer resp.Body.Close()\n"
           "\tbytes, _ := io.ReadAll(resp.Body)\n"
           "\tfmt.Println(string(bytes))\n}";
}

std::string rust_reqwest(const Parts& p) {
    // "options" is absent because the reqwest client has no such method; it goes through
    // client.request with a parsed Method instead.
    constexpr std::array kShortcuts{"get"sv, "post"sv, "put"sv, "patch"sv, "delete"sv, "head"sv};
    std::string url = "\"" + native_escaped(p.url, Native::rust) + "\"";
    std::string call = std::find(kShortcuts.begin(), kShortcuts.end(), p.lower) != kShortcuts.end()
                           ? "client." + p.lower + "(" + url + ")"
                           : "client.request(\"" + native_escaped(p.upper, Native::rust) +
                                 "\".parse::<reqwest::Method>()?, " + url + ")";
    return "use reqwest::Client;\n\n#[tokio::main]\n"
           "async fn main() -> Result<(), Box<dyn std::error::Error>> {\n"
           "    let client = Client::new();\n"
           "    let resp = " + call + "\n"
           "        .body(" + rust_body_literal(p.body) + ")\n"
           "        .send()\n"
           "        .await?;\n"
           "    println!(\"Status: {}\", resp.status());\n"
           "    println!(\"Body: {}\", resp.text().await?);\n"
           "    Ok(())\n}";
}

}  // namespace

// Takes the payload by value, so the URL can be moved out while the headers stay in place for
// header_map until the return.
models::CodeSnippetsPayload generate_snippets(models::HttpRequestPayload payload) {
    Parts p;
    p.upper = util::to_upper(payload.method);
    p.lower = util::to_lower(p.upper);
    p.url = std::move(payload.url);
    // A missing body and an empty one are treated alike from here on.
    p.body = payload.body.value_or(std::string());
    p.body_is_json = !p.body.empty() && is_json_text(p.body);
    p.headers = json::to_pretty_string(payload.headers);
    p.header_map = &payload.headers;
    return {.curl = curl(p),
            .javascript_fetch = javascript_fetch(p),
            .javascript_axios = javascript_axios(p),
            .python_requests = python_requests(p),
            .python_httpx = python_httpx(p),
            .go_native = go_native(p),
            .rust_reqwest = rust_reqwest(p)};
}

}  // namespace korvi::service::http_client_service
