#include "service/code_snippets.hpp"

#include "json/writer.hpp"
#include "support/command.hpp"
#include "support/scripted_target.hpp"
#include "utils/text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace korvi::service::http_client_service {
namespace {

namespace fs = std::filesystem;

// The two defaults give a request with no headers and no body at all. A missing body (nullopt) and
// an empty one ("") stay distinct in the payload, which lets a test pass either.
models::HttpRequestPayload request(std::string method, std::string url, models::TextMap headers = {},
                                   std::optional<std::string> body = std::nullopt) {
    models::HttpRequestPayload p;
    p.method = std::move(method);
    p.url = std::move(url);
    p.headers = std::move(headers);
    p.body = std::move(body);
    return p;
}

TEST(CodeSnippets, OrdinaryRequestsGiveThePlainTemplates) {
    // The method goes in as "post" and must come out in the case each form needs: POST for curl,
    // fetch, httpx and Go, but 'post' for axios and as the function name in requests.post. X-Trace
    // is listed first here, yet Content-Type comes first in the expected text.
    auto with_body = generate_snippets(request("post", "https://api.example.test/items?q=1",
                                               {{"X-Trace", "1"}, {"Content-Type", "application/json"}}, R"({"a":1})"));
    EXPECT_EQ(with_body.curl, R"(curl -X POST 'https://api.example.test/items?q=1' \
  -H 'Content-Type: application/json' \
  -H 'X-Trace: 1' \
  --data-raw '{"a":1}')");
    // Four forms embed this same block, so the expected literals are split around it. Its
    // indentation stays at two spaces even inside the deeper nested httpx call.
    const std::string headers = "{\n  \"Content-Type\": \"application/json\",\n  \"X-Trace\": \"1\"\n}";
    EXPECT_EQ(with_body.javascript_fetch, R"(fetch('https://api.example.test/items?q=1', {
  method: 'POST',
  headers: )" + headers + R"(,
  body: JSON.stringify({"a":1})
})
  .then(res => res.json())
  .then(data => console.log(data))
  .catch(err => console.error(err));)");
    EXPECT_EQ(with_body.javascript_axios, R"(import axios from 'axios';

const response = await axios({
  method: 'post',
  url: 'https://api.example.test/items?q=1',
  headers: )" + headers + R"(,
  data: {"a":1}
});
console.log(response.data);)");
    EXPECT_EQ(with_body.python_requests, R"(import requests

headers = )" + headers + R"(
data = {"a":1}
response = requests.post(
    'https://api.example.test/items?q=1',
    headers=headers,
    json=data
)
print(response.json()))");
    EXPECT_EQ(with_body.python_httpx, R"(import httpx

with httpx.Client() as client:
    response = client.request(
        method='POST',
        url='https://api.example.test/items?q=1',
        headers=)" + headers + R"(,
        json={"a":1}
    )
    print(response.text))");
    // Written as ordinary escaped literals so that the tabs of the Go source are visible. The body
    // is expected between backticks, where Go needs no escapes for the double quotes of the JSON.
    EXPECT_EQ(with_body.go_native, "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"net/http\"\n\t\"strings\"\n)\n\n"
                                   "func main() {\n"
                                   "\tbodyReader := strings.NewReader(`{\"a\":1}`)\n"
                                   "\treq, err := http.NewRequest(\"POST\", \"https://api.example.test/items?q=1\", bodyReader)\n"
                                   "\tif err != nil {\n\t\tpanic(err)\n\t}\n"
                                   "\tresp, err := http.DefaultClient.Do(req)\n"
                                   "\tif err != nil {\n\t\tpanic(err)\n\t}\n"
                                   "\tdefer resp.Body.Close()\n"
                                   "\tbytes, _ := io.ReadAll(resp.Body)\n"
                                   "\tfmt.Println(string(bytes))\n}");
    EXPECT_EQ(with_body.rust_reqwest, R"(use reqwest::Client;

#[tokio::main]
async fn main() -> Result<(), Box<dyn std::error::Error>> {
    let client = Client::new();
    let resp = client.post("https://api.example.test/items?q=1")
        .body(r#"{"a":1}"#)
        .send()
        .await?;
    println!("Status: {}", resp.status());
    println!("Body: {}", resp.text().await?);
    Ok(())
})");

    // No headers, no body (an empty one is the same): the forms without a body.
    auto bare = generate_snippets(request("get", "http://x.test/"));
    auto empty_body = generate_snippets(request("get", "http://x.test/", {}, ""));
    // Comparing the serialised payloads covers the forms together, so the checks below on the
    // first one need no repeat for the empty body.
    EXPECT_EQ(json::to_string(bare), json::to_string(empty_body));
    EXPECT_EQ(bare.curl, "curl -X GET 'http://x.test/'");
    EXPECT_EQ(bare.javascript_fetch, "fetch('http://x.test/', {\n  method: 'GET',\n  headers: {}\n})\n"
                                     "  .then(res => res.json())\n  .then(data => console.log(data))\n"
                                     "  .catch(err => console.error(err));");
    EXPECT_EQ(bare.javascript_axios, "import axios from 'axios';\n\nconst response = await axios({\n  method: 'get',\n"
                                     "  url: 'http://x.test/',\n  headers: {}\n});\nconsole.log(response.data);");
    EXPECT_EQ(bare.python_requests, "import requests\n\nheaders = {}\nresponse = requests.get(\n    'http://x.test/',\n"
                                    "    headers=headers\n)\nprint(response.json())");
    // The forms treat a missing body differently: curl, fetch, axios and requests drop the
    // argument, httpx passes None explicitly, and Go and Rust keep an empty string literal.
    EXPECT_NE(bare.python_httpx.find("        headers={},\n        content=None\n    )"), std::string::npos);
    EXPECT_NE(bare.go_native.find("strings.NewReader(``)"), std::string::npos);
    EXPECT_NE(bare.rust_reqwest.find("client.get(\"http://x.test/\")\n        .body(r#\"\"#)"), std::string::npos);
}

// A scratch folder with a stand-in curl that writes its arguments to a file,
// NUL after each, and a Python script printing every string constant of a
// file it parses (NUL after each), or failing when it does not parse.
class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable
        // string and not a temporary path.
        std::string pattern = (fs::temp_directory_path() / "korvi-snippets-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // The shell's printf repeats its format for each argument, and "$@" in quotes keeps blanks
        // and line breaks inside an argument. NUL is a clear separator because no command argument
        // can contain one.
        write("curl", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/args\"\n");
        // Without the execute bit the PATH search would pass over this file and a real curl
        // further along could run instead.
        fs::permissions(dir_ / "curl", fs::perms::owner_all);
        // ast.parse reads the snippet without running it, and node.value is the decoded string, so
        // escapes are already resolved. The surrogatepass handler lets a lone surrogate be written
        // out where plain UTF-8 encoding would raise an error.
        write("strings.py",
              "import ast, sys\n"
              "tree = ast.parse(open(sys.argv[1], encoding='utf-8').read())\n"
              "for node in ast.walk(tree):\n"
              "    if isinstance(node, ast.Constant) and isinstance(node.value, str):\n"
              "        sys.stdout.buffer.write(node.value.encode('utf-8', 'surrogatepass') + b'\\0')\n");
    }
    ~Scratch() { fs::remove_all(dir_); }

    // The arguments curl got when bash ran the snippet.
    std::vector<std::string> curl_arguments(const std::string& snippet) {
        write("snippet.sh", snippet);
        // Drops the arguments of the previous run. A snippet that never reaches curl then gives an
        // empty list instead of the last case's result. Removing a file that is not there is no
        // error, so the first call works too.
        fs::remove(dir_ / "args");
        std::string command = "PATH='" + dir_.string() + "':\"$PATH\" bash '" + (dir_ / "snippet.sh").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << snippet;
        return split(read("args"));
    }
    // The string constants of the Python snippet, in the walk's order; a
    // test failure when it does not parse.
    std::vector<std::string> python_strings(const std::string& snippet) {
        write("snippet.py", snippet);
        std::string command =
            "python3 '" + (dir_ / "strings.py").string() + "' '" + (dir_ / "snippet.py").string() + "'";
        int status = 0;
        std::string out = test::command_output(command, &status);
        EXPECT_EQ(status, 0) << snippet;
        return split(out);
    }

private:
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a command reads it. Binary mode keeps the bytes as given.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, which split turns into an empty list.
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        // Each NUL ends an item, so "a\0\0" gives "a" and an empty string, while empty text gives
        // no items. Anything after the last NUL is dropped.
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }
    fs::path dir_;
};

// Matches whole items, not substrings: a URL that was cut short or broken into two literals does
// not count as found.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(CodeSnippets, HostileInputsStayInsideTheirQuotes) {
    // The literal is split after \x01 because a hex escape takes as many digits as follow, and
    // "\x01f" would be the single character 0x1F. The last three bytes are U+2028 in UTF-8, a line
    // separator that the JavaScript and Python forms are expected to escape and Go and Rust to
    // carry as it is.
    const std::string odd_url = "http://x.test/a'b\\c\nd\te\x01" "f\xE2\x80\xA8";
    // Each case aims at a point where quoting could end early or change the value. The ß case also
    // fixes the order of case changes: its upper case is SS, and axios is expected to show 'ss',
    // so the lower case is taken from the upper-cased method.
    struct Case {
        const char* name;
        models::HttpRequestPayload request;
        // The bodies show when a raw literal is possible. Go raw strings cannot hold a backtick
        // and lose CRs, so those bodies are expected in double quotes. Rust raw strings need more
        // hashes than follow any quote in the text: a body containing "## is expected between
        // r###" and "###, while one with a CR gets an escaped string.
        std::vector<std::string> fetch, axios, go, rust;  // fragments expected byte for byte
        // These are looked up in the two snippets joined together, so a fragment may belong to
        // just one of them, such as "response = requests.options(".
        std::vector<std::string> python;                  // fragments of both Python snippets
    } cases[] = {
        {"quote, backslash, line breaks and separators in the URL",
         request("GET", odd_url),
         {"fetch('http://x.test/a\\'b\\\\c\\nd\\x09e\\x01f\\u2028', {"},
         {"  url: 'http://x.test/a\\'b\\\\c\\nd\\x09e\\x01f\\u2028',"},
         {"http.NewRequest(\"GET\", \"http://x.test/a'b\\\\c\\nd\\te\\x01f\xE2\x80\xA8\", bodyReader)"},
         {"client.get(\"http://x.test/a'b\\\\c\\nd\\te\\u{01}f\xE2\x80\xA8\")"},
         {"'http://x.test/a\\'b\\\\c\\nd\\te\\x01f\\u2028'"}},
        {"a shell command in the method",
         request("GET;id", "http://x.test/"),
         {"  method: 'GET;ID',"},
         {"  method: 'get;id',"},
         {"http.NewRequest(\"GET;ID\", \"http://x.test/\", bodyReader)"},
         {"client.request(\"GET;ID\".parse::<reqwest::Method>()?, \"http://x.test/\")"},
         {"response = requests.request(\n    'GET;ID',\n    'http://x.test/',"}},
        {"backtick, CR and a raw-string end in the body",
         request("POST", "http://x.test/", {}, "a`b\r\nc\"#d"),
         {"  body: 'a`b\\r\\nc\"#d'"},
         {"  data: 'a`b\\r\\nc\"#d'"},
         {"strings.NewReader(\"a`b\\r\\nc\\\"#d\")"},
         {".body(\"a`b\\r\\nc\\\"#d\")"},
         {"data = 'a`b\\r\\nc\"#d'", "    data=data\n)", "content='a`b\\r\\nc\"#d'"}},
        {"raw-string ends without a CR",
         request("PUT", "http://x.test/", {}, "say \"#hi\"## `x`"),
         {"  body: 'say \"#hi\"## `x`'"},
         {"  data: 'say \"#hi\"## `x`'"},
         {"strings.NewReader(\"say \\\"#hi\\\"## `x`\")"},
         {".body(r###\"say \"#hi\"## `x`\"###)"},
         {"data = 'say \"#hi\"## `x`'"}},
        {"apostrophes in a header and a text body",
         request("OPTIONS", "http://x.test/", {{"X-It's", "a'b"}}, "it's"),
         {"\"X-It's\": \"a'b\"", "  body: 'it\\'s'"},
         {"  data: 'it\\'s'"},
         {"strings.NewReader(`it's`)"},
         {"client.request(\"OPTIONS\".parse::<reqwest::Method>()?, \"http://x.test/\")", ".body(r#\"it's\"#)"},
         {"response = requests.options(", "data = 'it\\'s'", "\"X-It's\": \"a'b\""}},
        {"JSON with literals, blanks around it",
         request("ß", "http://x.test/", {}, "\n {\"ok\":true,\"v\":null,\"s\":\"true\\\"\"} "),
         {"  method: 'SS',", "  body: JSON.stringify(\n {\"ok\":true,\"v\":null,\"s\":\"true\\\"\"} )"},
         {"  method: 'ss',", "  data: \n {\"ok\":true,\"v\":null,\"s\":\"true\\\"\"} \n"},
         {"http.NewRequest(\"SS\""},
         {"client.request(\"SS\".parse"},
         {"data = {\"ok\":True,\"v\":None,\"s\":\"true\\\"\"}\n", "    json=data\n)",
          "json={\"ok\":True,\"v\":None,\"s\":\"true\\\"\"}\n"}},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        const models::HttpRequestPayload& r = c.request;
        auto s = generate_snippets(r);

        // What curl should receive once bash has removed the quotes. The whole list is compared,
        // so an argument that splits, vanishes or is added fails the case: "GET;id" must arrive as
        // the one argument "GET;ID".
        std::vector<std::string> expected_args = {"-X", util::to_upper(r.method), r.url};
        for (const auto& [name, value] : r.headers) expected_args.insert(expected_args.end(), {"-H", name + ": " + value});
        // Expects the option whenever a body is set, even an empty one, whereas the generator
        // omits it for an empty body. The cases in this table therefore use either no body or one
        // with text.
        if (r.body) expected_args.insert(expected_args.end(), {"--data-raw", *r.body});
        EXPECT_EQ(scratch.curl_arguments(s.curl), expected_args) << c.name << "\n" << s.curl;

        for (const std::string* python : {&s.python_requests, &s.python_httpx}) {
            std::vector<std::string> strings = scratch.python_strings(*python);
            EXPECT_TRUE(contains(strings, r.url)) << c.name << "\n" << *python;
            // A text body is a string literal; the JSON body goes in as code.
            if (r.body && r.body->find('{') == std::string::npos) {
                // A brace anywhere marks the body as JSON here, so a new text case containing one
                // would skip this check.
                EXPECT_TRUE(contains(strings, *r.body)) << c.name << "\n" << *python;
            }
        }
        // Only httpx takes the method as a string in every case. The requests form may put it in
        // the function name, as in requests.options, where no string constant holds it.
        EXPECT_TRUE(contains(scratch.python_strings(s.python_httpx), util::to_upper(r.method))) << c.name;

        auto expect_fragments = [&](const std::string& snippet, const std::vector<std::string>& fragments,
                                    const char* form) {
            for (const auto& f : fragments)
                EXPECT_NE(snippet.find(f), std::string::npos) << c.name << ", " << form << ": " << f << "\n" << snippet;
        };
        expect_fragments(s.javascript_fetch, c.fetch, "fetch");
        expect_fragments(s.javascript_axios, c.axios, "axios");
        expect_fragments(s.go_native, c.go, "go");
        expect_fragments(s.rust_reqwest, c.rust, "rust");
        expect_fragments(s.python_requests + "\n" + s.python_httpx, c.python, "python");
    }
}

// Runs generated programs in a scratch folder: shell, node (with Debian's
// JavaScript packages as its node_modules), Debian's python3 (where
// python3-requests and python3-httpx live) and go vet.
class Runner {
public:
    Runner() {
        std::string pattern = (fs::temp_directory_path() / "korvi-snippet-run-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // Node resolves the bare import of axios by looking for node_modules beside the script, so
        // the system's package folder is linked in there.
        fs::create_directory_symlink("/usr/share/nodejs", dir_ / "node_modules");
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the system's packages
    // stay untouched.
    ~Runner() { fs::remove_all(dir_); }

    // Exit status and output (both streams) of running `snippet` as `form`.
    std::pair<int, std::string> run(std::string_view form, const std::string& snippet) {
        struct How {
            std::string file, environment, command;
        };
        // The .mjs ending makes Node accept import and top-level await. With --preserve-symlinks a
        // package looks for its own dependencies through the linked folder, not from its real
        // location. Python is named by full path so that another python3 earlier in PATH is not
        // picked. Go runs without modules, as there is no go.mod, and keeps its cache in the
        // scratch folder.
        static const std::map<std::string_view, How> kHow = {
            {"curl", {"snippet.sh", "", "bash snippet.sh"}},
            {"javascript_fetch", {"snippet.mjs", "", "node --preserve-symlinks snippet.mjs"}},
            {"javascript_axios", {"snippet.mjs", "", "node --preserve-symlinks snippet.mjs"}},
            {"python_requests", {"snippet.py", "", "/usr/bin/python3 snippet.py"}},
            {"python_httpx", {"snippet.py", "", "/usr/bin/python3 snippet.py"}},
            {"go_native",
             {"snippet.go", "GO111MODULE=off GOFLAGS= GOPATH=\"$PWD/go\" GOCACHE=\"$PWD/go/cache\"", "go vet snippet.go"}},
        };
        // A form without an entry, such as "rust_reqwest", throws std::out_of_range here.
        const How& how = kHow.at(form);
        std::ofstream(dir_ / how.file, std::ios::binary) << snippet;
        int status = 0;
        // The cd comes first, so $PWD in the Go settings expands to the scratch folder. A program
        // that hangs is stopped after 60 seconds and gives a failing status.
        std::string out = test::command_output(
            "cd '" + dir_.string() + "' && " + how.environment + " timeout 60 " + how.command + " 2>&1", &status);
        return {status, out};
    }

private:
    fs::path dir_;
};

// Returns a reference into the payload, which must outlive it. Any name not listed falls through
// to the Go text, including a misspelt one.
const std::string& form_text(const models::CodeSnippetsPayload& s, std::string_view form) {
    if (form == "curl") return s.curl;
    if (form == "javascript_fetch") return s.javascript_fetch;
    if (form == "javascript_axios") return s.javascript_axios;
    if (form == "python_requests") return s.python_requests;
    if (form == "python_httpx") return s.python_httpx;
    return s.go_native;
}

// Each form this machine can run is run against a loopback target and must
// deliver the request: its method, target, headers and body (a JSON body as
// the same JSON value, a text body byte for byte). The Go form is checked by
// go vet (its template sends no headers); the Rust form needs crates from a
// registry this machine cannot reach and is checked by the fragments above.
TEST(CodeSnippets, EveryFormThatRunsHereDeliversTheRequest) {
    testing::ScriptedTarget target;
    // The reply has to be JSON because the fetch and requests forms parse it; on any other text
    // the Python program would end with an error.
    target.script("/items", testing::raw_reply(200, "OK", {{"content-type", "application/json"}}, R"({"ok":true})"));
    struct Case {
        const char* name;
        std::string method, path;
        models::TextMap headers;
        std::optional<std::string> body;
    } cases[] = {
        {"JSON body and headers", "post", "/items?q=1&r=a%20b",
         {{"Content-Type", "application/json"}, {"X-Quote", "it's \"quoted\""}},
         R"({"name":"Ann","tags":["a","b"],"ok":true,"none":null,"n":1.5})"},
        {"text body with quotes and non-ASCII", "PUT", "/items", {{"X-A", "1"}},
         "it's `plain` \"text\" caf\u00e9 \u20ac"},
        {"no body", "GET", "/items", {{"Accept", "application/json"}}, std::nullopt},
        {"no headers, a JSON array", "PATCH", "/items", {}, "[1,2,3]"},
        {"a method without a shortcut", "PURGE", "/items", {{"X-B", "2"}}, std::nullopt},
    };
    constexpr std::string_view kForms[] = {"curl", "javascript_fetch", "javascript_axios", "python_requests",
                                           "python_httpx"};
    // One runner serves all cases, so go vet can reuse the cache left by the case before.
    Runner runner;
    for (const auto& c : cases) {
        auto snippets = generate_snippets(request(c.method, target.url(c.path), c.headers, c.body));
        for (std::string_view form : kForms) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(form));
            const std::string& snippet = form_text(snippets, form);
            // Forgets the requests of the previous form, so that the count below belongs to this
            // run alone.
            target.clear();
            auto [status, output] = runner.run(form, snippet);
            EXPECT_EQ(status, 0) << snippet << "\n" << output;
            auto got = target.requests();
            // The exit status is not enough: the fetch form catches its own errors and still exits
            // with 0. Going on to the next form, instead of a fatal assertion, lets the others be
            // tested and keeps got[0] from being read when nothing arrived.
            if (got.size() != 1) {
                ADD_FAILURE() << got.size() << " requests arrived\n" << snippet << "\n" << output;
                continue;
            }
            EXPECT_EQ(got[0].method, util::to_upper(c.method)) << snippet;
            EXPECT_EQ(got[0].target, c.path) << snippet;
            // Looks up only the headers the case asked for, since each client adds some of its
            // own.
            for (const auto& [name, value] : c.headers) EXPECT_EQ(got[0].header(name), value) << name << "\n" << snippet;
            // A missing body becomes an empty string and takes the text branch below, where
            // nothing may have been sent.
            const std::string sent = c.body.value_or("");
            if (sent.starts_with("{") || sent.starts_with("[")) {
                boost::system::error_code ec;
                // JSON is compared by value because clients write it out again with their own
                // spacing: requests sends [1, 2, 3] for [1,2,3]. If the received text does not
                // parse, the error code keeps this from throwing and the result is null, which
                // differs from the object or array expected.
                EXPECT_EQ(boost::json::parse(got[0].body, ec), boost::json::parse(sent)) << got[0].body << "\n" << snippet;
            } else {
                EXPECT_EQ(got[0].body, sent) << snippet;
            }
        }
        // Stands outside the loop over forms because vetting type-checks the program without
        // running it, so no request reaches the target.
        auto [status, output] = runner.run("go_native", snippets.go_native);
        EXPECT_EQ(status, 0) << c.name << "\n" << snippets.go_native << "\n" << output;
    }
}

}  // namespace
}  // namespace korvi::service::http_client_service
