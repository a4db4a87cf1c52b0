#include "service/http_client_service.hpp"

#include "json/writer.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/run_async.hpp"
#include "support/scripted_target.hpp"
#include "support/silent_target.hpp"
#include "utils/http_client/options.hpp"
#include "utils/http_client/transfer_slots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

namespace korvi::service::http_client_service {
namespace {

using namespace std::chrono_literals;
using http_client::client_options;
using http_client::ClientOptions;
using http_client::response_memory_in_use;
using http_client::set_client_options;
using http_client::set_own_listening_port;
using http_client::transfers_in_flight;
using http_client::transfers_waiting;
using testing::raw_reply;
using testing::ScriptedTarget;
using testing::SilentTarget;

// Whose transfers the executions are.
const std::string kUser = "usr_test";

// zlib output: gzip, raw deflate or zlib-wrapped.
std::string zlib_encode(std::string_view data, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can
    // complete without a second output buffer.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    // zlib declares its input pointer non-const by default, though it does not write through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}
// zlib picks the wrapper from the window bits: 16 added means gzip, a negative value means raw
// deflate without header or checksum, and the plain value means the zlib wrapper.
std::string gzip(std::string_view data) { return zlib_encode(data, 16 + MAX_WBITS); }
std::string raw_deflate(std::string_view data) { return zlib_encode(data, -MAX_WBITS); }
std::string zlib_wrapped(std::string_view data) { return zlib_encode(data, MAX_WBITS); }
std::string brotli(std::string_view data) {
    // The size goes in as the buffer's capacity and comes back as the length written, which the
    // resize below relies on.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

models::HttpRequestPayload request(std::string method, std::string url) {
    models::HttpRequestPayload p;
    p.method = std::move(method);
    p.url = std::move(url);
    return p;
}

class HttpExecution : public ::testing::Test {
protected:
    void SetUp() override {
        ClientOptions options;
        // Makes the client accept the test authority, without which the target with a trusted
        // certificate would fail its handshake.
        options.ca_file = testing::TestCertificates::get().ca_file;
        set_client_options(options);
    }
    void TearDown() override {
        set_client_options({});
        set_own_listening_port(0);
    }

    Execution run(models::HttpRequestPayload p) { return runner_.run(execute(std::move(p), kUser)); }
    models::HttpResponsePayload ok(models::HttpRequestPayload p) {
        Execution e = run(std::move(p));
        EXPECT_TRUE(e.response) << e.failure;
        return e.response ? std::move(*e.response) : models::HttpResponsePayload{};
    }
    models::HttpResponsePayload get(const std::string& url) { return ok(request("GET", url)); }
    std::string failure(models::HttpRequestPayload p) {
        Execution e = run(std::move(p));
        EXPECT_FALSE(e.response);
        return e.failure;
    }
    void set_transfer_bounds(std::size_t total, std::size_t per_user) {
        ClientOptions options = client_options();
        options.transfers = {.total = total, .per_user = per_user};
        set_client_options(options);
    }
    void set_limits(std::uint64_t body, std::uint64_t decoded, std::uint64_t memory) {
        ClientOptions options = client_options();
        options.body_limit = body;
        options.decoded_limit = decoded;
        options.memory_limit = memory;
        set_client_options(options);
    }

    ScriptedTarget target_;
    test::AsyncRunner runner_{1};
};

TEST_F(HttpExecution, ReportsSizesTimingAndGrade) {
    auto r = get(target_.url("/p?q=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.status_text, "OK");
    EXPECT_EQ(r.body, "/p?q=1\n");
    EXPECT_FALSE(r.is_json);
    EXPECT_EQ(r.body_base64, std::nullopt);
    EXPECT_EQ(r.content_encoding, std::nullopt);
    EXPECT_EQ(r.headers, (std::unordered_map<std::string, std::string>{
                             {"content-length", "7"}, {"content-type", "text/plain"}, {"x", "y"}}));
    // Sizes in KB are rounded to two decimals: 77 / 1024 gives 0.08 for head and body together, 7
    // / 1024 gives 0.01 for the body alone.
    EXPECT_EQ(r.size_kb, 0.08);
    EXPECT_EQ(r.raw_size_kb, 0.01);
    const auto& m = *r.metrics;
    EXPECT_EQ(m.total_response_bytes, 77u);
    // The status line is 17 bytes, each header its name and value plus 4: 19 for content-length,
    // 26 for content-type, 6 for x. With 2 for the blank line that makes 70.
    EXPECT_EQ(m.response_headers_bytes, 70u);
    EXPECT_EQ(m.response_body_wire_bytes, 7u);
    EXPECT_EQ(m.response_body_uncompressed_bytes, 7u);
    EXPECT_EQ(m.compression_ratio_percent, std::nullopt);
    // "GET /p?q=1 HTTP/1.1\r\n" and "accept-encoding: gzip, deflate, br" with the blank line.
    EXPECT_EQ(m.request_headers_bytes, 59u);
    EXPECT_EQ(m.request_body_bytes, 0u);
    EXPECT_EQ(m.total_request_bytes, 59u);
    EXPECT_EQ(m.timing->total_ms, r.time_ms);
    EXPECT_GE(m.timing->download_ms, 1u);
    const auto& s = *m.security;
    EXPECT_FALSE(s.is_https);
    EXPECT_EQ(s.protocol, "HTTP/1.1 (Plaintext)");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, target_.port());
    EXPECT_FALSE(s.hsts_enabled);
    EXPECT_EQ(s.security_grade, "Insecure (HTTP)");
    EXPECT_TRUE(s.security_headers.empty());
}

// The method goes out in upper case and the fragment is dropped. Names that differ only in case
// become one header, for which the lower-case spelling wins. Entries with an invalid name or a
// line break in the value are left out, while the request itself still goes ahead.
TEST_F(HttpExecution, SendsTheHeaderMapAndMethodAsChecked) {
    auto p = request("post", target_.url("/echo#frag"));
    p.headers = {{"Accept", "upper"}, {"accept", "lower"}, {"X-Empty", ""}, {"x-line", "a\nb"},
                 {"bad name", "v"},   {"x-high", "caf\xC3\xA9"}};
    p.body = "payload";
    ok(p);
    p.method = "purge";
    p.headers = {};
    p.body = "";
    ok(p);
    ok(request("HEAD", target_.url("/echo")));
    ok(request("GET", target_.url("/echo?")));

    auto sent = target_.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].head.substr(0, sent[0].head.find("\r\n")), "POST /echo HTTP/1.1");
    EXPECT_EQ(sent[0].header("accept-encoding"), "gzip, deflate, br");
    EXPECT_EQ(sent[0].count("accept"), 1);
    EXPECT_EQ(sent[0].header("accept"), "lower");
    // An empty value still sends the header, with nothing after the colon.
    EXPECT_NE(sent[0].head.find("\r\nx-empty:\r\n"), std::string::npos) << sent[0].head;
    EXPECT_EQ(sent[0].count("x-line"), 0);
    EXPECT_EQ(sent[0].count("bad name"), 0);
    EXPECT_EQ(sent[0].header("x-high"), "caf\xC3\xA9");
    // For a request with a body curl would by itself add a form content type, and for some bodies
    // an Expect header; neither may appear unless the user gave it.
    EXPECT_EQ(sent[0].count("content-type"), 0);
    EXPECT_EQ(sent[0].count("expect"), 0);
    EXPECT_EQ(sent[0].body, "payload");

    // An extension method, and an empty body that is not attached.
    EXPECT_EQ(sent[1].method, "PURGE");
    EXPECT_EQ(sent[1].count("accept"), 0);
    EXPECT_EQ(sent[1].count("content-length"), 0);
    EXPECT_EQ(sent[1].body, "");
    EXPECT_EQ(sent[2].method, "HEAD");
    // An empty query is kept: the question mark belongs to the target even with nothing behind it.
    EXPECT_EQ(sent[3].target, "/echo?");
}

TEST_F(HttpExecution, CountsTheRequestAsTheUserGaveIt) {
    auto p = request("get", target_.url("/p?#f"));
    // The user's empty value replaces the default list of codings, both in the count and on the
    // wire.
    p.headers = {{"Accept-Encoding", ""}, {"X-A", "12"}};
    p.body = "abc";
    p.timeout_ms = UINT64_MAX;  // beyond curl's range: clamped, not wrapped
    auto m = *ok(p).metrics;
    // "get /p? HTTP/1.1\r\n" = 18; 2 + (15 + 0 + 4) + (3 + 2 + 4) = 30.
    EXPECT_EQ(m.request_headers_bytes, 48u);
    EXPECT_EQ(m.request_body_bytes, 3u);
    EXPECT_EQ(m.total_request_bytes, 51u);
    EXPECT_EQ(target_.requests().back().header("accept-encoding"), "");
    EXPECT_EQ(target_.requests().back().target, "/p?");
}

TEST_F(HttpExecution, FailsWithItsTexts) {
    ScriptedTarget self_signed(ScriptedTarget::Tls::self_signed);
    ScriptedTarget wrong_host(ScriptedTarget::Tls::wrong_host);
    // Promises 100 bytes and carries 10, so the failure comes after the head has been received and
    // gets the text for body reading, not the one for connecting.
    target_.script("/cut", raw_reply(200, "OK", {{"content-length", "100"}}, "only ten b", false), true);
    // A DNS label may have at most 63 characters, so this name cannot resolve, whatever the
    // network.
    const std::string long_label(64, 'a');
    // A timeout of 0 is expected to expire at once, whereas curl's own options take 0 as no limit.
    auto timed = [](models::HttpRequestPayload p, std::uint64_t ms) {
        p.timeout_ms = ms;
        return p;
    };

    // Patterns ending in $ fix the whole text. The others fix the prefix, which tells the kind of
    // failure, and leave open the detail behind it.
    const std::pair<models::HttpRequestPayload, std::string> cases[] = {
        {request("g et", target_.url("/p")), "^Invalid HTTP method: g et$"},
        {request("", target_.url("/p")), "^Invalid HTTP method: $"},
        {request("GET", "/p"), "^Invalid URL: relative URL without a base$"},
        {request("GET", "http:///"), "^Invalid URL: empty host$"},
        {request("GET", "http://h:70000/"), "^Invalid URL: invalid port number$"},
        {request("GET", "http://1.2.3.999/"), "^Invalid URL: invalid IPv4 address$"},
        {request("GET", "http://[1::2::3]/"), "^Invalid URL: invalid IPv6 address$"},
        {request("GET", "http://a|b/"), "^Invalid URL: invalid domain character$"},
        {request("GET", "http://%80.test/"), "^Invalid URL: invalid international domain name$"},
        {request("GET", "http://" + long_label + ".invalid/"), "^Connection Failed / Refused: .+"},
        {request("GET", "http://127.0.0.1:1/"), "^Connection Failed / Refused: .+"},
        {timed(request("GET", target_.url("/delay/1000")), 50), "^Request Timeout: .+"},
        {timed(request("GET", target_.url("/p")), 0), "^Request Timeout: .+"},
        {request("GET", target_.url("/redirect/11")), "^Network Error: .*[Mm]aximum.*10.*"},
        {request("GET", "file:///etc/hostname"), "^Network Error: .+"},
        {request("GET", "ftp://127.0.0.1:1/x"), "^Network Error: .+"},
        {request("GET", "ws://127.0.0.1:1/x"), "^Network Error: .+"},
        {request("GET", "data:text/plain,hi"), "^Network Error: .+"},
        {request("GET", self_signed.url("/p")), "^Connection Failed / Refused: .*certificate.*"},
        {request("GET", wrong_host.url("/p")), "^Connection Failed / Refused: .*127\\.0\\.0\\.2.*"},
        {request("GET", target_.url("/cut")), "^Failed to read response body: .+"},
    };
    for (const auto& [payload, pattern] : cases) {
        SCOPED_TRACE(payload.method + " " + payload.url);
        std::string text = failure(payload);
        EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << text;
    }
    // The counterpart to the failing chain of 11: a chain within the limit of 10 is followed to
    // its end.
    EXPECT_EQ(get(target_.url("/redirect/3")).body, "done");
    // The certificate is rejected during the handshake, before a request is sent.
    EXPECT_EQ(self_signed.requests().size(), 0u);
}

TEST_F(HttpExecution, RefusesThisServersOwnPortOnEveryLocalAddress) {
    set_own_listening_port(target_.port());
    const std::string port = std::to_string(target_.port());
    for (std::string url : {"http://127.0.0.1:" + port + "/p", "http://localhost:" + port + "/p",
                            "http://127.1.2.3:" + port + "/p", "http://0.0.0.0:" + port + "/p"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failure(request("GET", url)),
                  "Connection Failed / Refused: connections to this server's own port " + port + " are not allowed");
    }
    // Also when a redirect leads there.
    ScriptedTarget other;
    // The first URL is allowed, so the refusal has to come from checking the address again for the
    // redirect's connection.
    other.script("/to-own", raw_reply(302, "Found", {{"location", target_.url("/p")}}, ""));
    EXPECT_EQ(failure(request("GET", other.url("/to-own"))),
              "Connection Failed / Refused: connections to this server's own port " + port + " are not allowed");
    // Refused before connecting: the target has not even seen a connection opened and closed.
    EXPECT_EQ(target_.connections(), 0);
}

TEST_F(HttpExecution, ReportsStatusTextsAndHeadBytes) {
    // 299 and 599 have no registered phrase, so the general texts for their classes are expected.
    const std::pair<int, const char*> statuses[] = {
        {299, "OK"}, {599, "Error"}, {418, "I'm a teapot"}, {203, "Non Authoritative Information"}, {500, "Internal Server Error"}};
    for (auto [status, text] : statuses) {
        auto r = get(target_.url("/status/" + std::to_string(status)));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.status_text, text);
    }

    // No headers, no body: the status line and the blank line.
    target_.script("/bare", "HTTP/1.1 200 Fine\r\n\r\n", true);
    auto bare = get(target_.url("/bare"));
    // Counted with the text OK, not with the Fine that was sent: 17 for the status line and 2 for
    // the blank line. The line as sent would give 21.
    EXPECT_EQ(bare.metrics->response_headers_bytes, 19u);
    EXPECT_EQ(bare.size_kb, 0.02);
    EXPECT_EQ(bare.raw_size_kb, 0.0);
    EXPECT_EQ(bare.body, "");
    EXPECT_FALSE(bare.is_json);
    EXPECT_EQ(bare.body_base64, std::nullopt);

    target_.script("/cookies", raw_reply(200, "OK", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"},
                                                    {"X-Name", "caf\xC3\xA9"}, {"X-Tab", "a\tb"}},
                                         ""));
    auto cookies = get(target_.url("/cookies"));
    // The map holds one value for a name, and the later one wins. The byte count below still
    // includes both cookies, as well as x-name, whose non-ASCII value keeps it out of the map.
    EXPECT_EQ(cookies.headers.at("set-cookie"), "b=2");
    EXPECT_FALSE(cookies.headers.contains("x-name"));
    EXPECT_EQ(cookies.headers.at("x-tab"), "a\tb");
    // 17 + (10+3+4)*2 + (6+5+4) + (5+3+4) + (14+1+4) + 2
    EXPECT_EQ(cookies.metrics->response_headers_bytes, 17u + 34 + 15 + 12 + 19 + 2);
}

// Coding names are matched exactly, including their case, and deflate means the raw format, so a
// zlib-wrapped body stays undecoded. Whatever cannot be decoded is reported as received.
TEST_F(HttpExecution, DecodesTheThreeCodingsByExactName) {
    const std::string text(4000, 'z');
    struct Case {
        const char* coding;
        std::string wire;
        bool decoded;
    } cases[] = {
        {"gzip", gzip(text), true},
        {"br", brotli(text), true},
        {"deflate", raw_deflate(text), true},
        {"deflate", zlib_wrapped(text), false},
        {"GZIP", gzip(text), false},
        {"x-gzip", gzip(text), false},
        {"gzip, br", gzip(text), false},
        {"gzip", "not gzip at all", false},
        {"gzip", gzip(text).substr(0, 20), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.coding) + " " + std::to_string(c.wire.size()));
        target_.script("/coded", raw_reply(200, "OK", {{"Content-Encoding", c.coding}}, c.wire));
        auto r = get(target_.url("/coded"));
        // The coding is reported as the server named it, even when the body was not decoded.
        EXPECT_EQ(r.content_encoding, c.coding);
        EXPECT_EQ(r.metrics->compression_type, c.coding);
        EXPECT_EQ(r.metrics->response_body_wire_bytes, c.wire.size());
        if (c.decoded) {
            EXPECT_EQ(r.body, text);
            EXPECT_EQ(r.metrics->response_body_uncompressed_bytes, 4000u);
            // The share saved, in whole percent: 40 bytes on the wire for 4000 decoded would give
            // 99.
            EXPECT_EQ(r.metrics->compression_ratio_percent,
                      std::round((1 - double(c.wire.size()) / 4000) * 100));
            EXPECT_EQ(r.raw_size_kb, 3.91);
        } else {
            // A stream cut off after 20 bytes yields no partial text; the size stays that of the
            // wire body.
            EXPECT_EQ(r.metrics->response_body_uncompressed_bytes, c.wire.size());
            EXPECT_EQ(r.metrics->compression_ratio_percent, std::nullopt);
        }
    }
}

TEST_F(HttpExecution, BoundsBodiesAndDecoding) {
    set_limits(1000, 5000, 1 << 20);
    const std::string over = "Failed to read response body: response body exceeds 1000 bytes";
    // The limit is inclusive: 1000 bytes pass and 1001 fail.
    EXPECT_EQ(get(target_.url("/bytes/1000")).body.size(), 1000u);
    EXPECT_EQ(failure(request("GET", target_.url("/bytes/1001"))), over);
    // A chunked reply announces no length, so the limit has to act while the body arrives.
    EXPECT_EQ(failure(request("GET", target_.url("/bytes/5000?chunked"))), over);
    // A length above the limit ends the execution before any body byte.
    target_.script("/huge", raw_reply(200, "OK", {{"content-length", "1000000000"}}, "", false));
    EXPECT_EQ(failure(request("GET", target_.url("/huge"))), over);
    // The same announced length is harmless for HEAD, since no body follows.
    EXPECT_EQ(ok(request("HEAD", target_.url("/huge"))).status, 200);

    // A bomb past the decoded limit is a failed decoding: the wire body stands.
    const std::string bomb = gzip(std::string(100'000, '\0'));
    // The compressed body must pass the wire limit, or the decoded limit would not be the one
    // tested.
    ASSERT_LT(bomb.size(), 1000u);
    target_.script("/bomb", raw_reply(200, "OK", {{"content-encoding", "gzip"}}, bomb));
    auto r = get(target_.url("/bomb"));
    EXPECT_EQ(r.metrics->response_body_uncompressed_bytes, bomb.size());
    EXPECT_EQ(r.metrics->compression_ratio_percent, std::nullopt);
    ASSERT_TRUE(r.body_base64);
    // The payload r is still alive here, so the memory is accounted to the Execution, which ended
    // inside ok().
    EXPECT_EQ(response_memory_in_use(), 0u);
}

TEST_F(HttpExecution, SharesOneResponseBudget) {
    // Room for one 3000-byte PNG (wire, base64, text, reply) but not two.
    set_limits(1 << 20, 1 << 20, 16'800);
    test::AsyncRunner second{1};
    Execution held = run(request("GET", target_.url("/png?size=3000")));
    ASSERT_TRUE(held.response) << held.failure;
    const auto in_use = response_memory_in_use();
    EXPECT_GT(in_use, 3000u + 4000u);
    Execution refused = second.run(execute(request("GET", target_.url("/png?size=3000")), kUser));
    EXPECT_FALSE(refused.response);
    EXPECT_EQ(refused.failure, "Failed to read response body: response memory limit of 16800 bytes reached");
    EXPECT_EQ(response_memory_in_use(), in_use);

    auto text = runner_.run(reply_json(held));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"body_base64\":\"iVBORw0KGgr/"), std::string::npos);
    held = Execution{};
    EXPECT_EQ(response_memory_in_use(), 0u);
    EXPECT_TRUE(second.run(execute(request("GET", target_.url("/png?size=3000")), kUser)).response);
    EXPECT_EQ(response_memory_in_use(), 0u);
}

TEST_F(HttpExecution, ClassifiesBodies) {
    auto png = get(target_.url("/png?size=3000"));
    ASSERT_TRUE(png.body_base64);
    // Base64 turns 3 bytes into 4 characters, so the whole 3000-byte image is here, while the text
    // in body covers its first 1024 bytes.
    EXPECT_EQ(png.body_base64->size(), 4000u);
    EXPECT_EQ(png.body_base64->substr(0, 12), "iVBORw0KGgr/");
    // The PNG signature's 8 bytes (0x89 invalid), then 1016 bytes 0xFF.
    EXPECT_EQ(png.body, "\xEF\xBF\xBDPNG\r\n\x1a\n" + [] {
        std::string s;
        // Each invalid byte becomes one replacement character of 3 bytes.
        for (int i = 0; i < 1016; ++i) s += "\xEF\xBF\xBD";
        return s;
    }());
    EXPECT_FALSE(png.is_json);

    target_.script("/latin1", raw_reply(200, "OK", {{"content-type", "text/plain"}}, "caf\xE9 \xF0\x9F\x98"));
    auto latin1 = get(target_.url("/latin1"));
    // The lone 0xE9 becomes one replacement character, and so does the cut-off sequence of three
    // bytes at the end. The base64 form keeps the original bytes.
    EXPECT_EQ(latin1.body, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(latin1.body_base64, "Y2Fm6SDwn5g=");

    target_.script("/pdf", raw_reply(200, "OK", {{"content-type", "text/plain"}}, "%PDF-1.7 {}"));
    auto pdf = get(target_.url("/pdf"));
    // Valid text with a text content type, yet it gets a base64 form: the leading bytes decide
    // here, not the header.
    EXPECT_EQ(pdf.body_base64, "JVBERi0xLjcge30=");
    EXPECT_FALSE(pdf.is_json);

    target_.script("/json", raw_reply(200, "OK", {{"content-type", "application/json"}}, " [1, {\"a\": null}] \n"));
    EXPECT_TRUE(get(target_.url("/json")).is_json);
}

// HTTPS alone earns an A, and the /hsts reply lifts it to A+. Over plain HTTP the same reply is
// noted as HSTS but does not improve the grade.
TEST_F(HttpExecution, GradesTls) {
    ScriptedTarget tls(ScriptedTarget::Tls::trusted);
    auto plain = get(tls.url("/p"));
    EXPECT_EQ(plain.metrics->security->security_grade, "A");
    EXPECT_EQ(plain.metrics->security->protocol, "TLSv1.3 / HTTPS");
    EXPECT_TRUE(plain.metrics->security->is_https);
    auto hsts = get(tls.url("/hsts"));
    EXPECT_EQ(hsts.metrics->security->security_grade, "A+");
    EXPECT_EQ(hsts.metrics->security->security_headers.size(), 4u);
    EXPECT_EQ(hsts.metrics->security->security_headers.at("x-frame-options"), "DENY");

    auto http_hsts = get(target_.url("/hsts"));
    EXPECT_TRUE(http_hsts.metrics->security->hsts_enabled);
    EXPECT_EQ(http_hsts.metrics->security->security_grade, "Insecure (HTTP)");
}

TEST_F(HttpExecution, ReusesConnections) {
    get(target_.url("/p"));
    get(target_.url("/p?again"));
    EXPECT_EQ(target_.connections(), 1);

    // Transfers that end together keep their connections for the next ones.
    int succeeded = 0;
    auto one = [this, &succeeded]() -> boost::asio::awaitable<void> {
        Execution e = co_await execute(request("GET", target_.url("/delay/50")), kUser);
        if (e.response) ++succeeded;
    };
    auto rounds = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < 25; ++i) boost::asio::co_spawn(executor, one(), boost::asio::detached);
            boost::asio::steady_timer pause(executor);
            for (int waited = 0; succeeded < 25 * round && waited < 500; ++waited) {
                pause.expires_after(std::chrono::milliseconds(10));
                co_await pause.async_wait(boost::asio::use_awaitable);
            }
        }
    };
    runner_.run(rounds());
    EXPECT_EQ(succeeded, 75);
    EXPECT_EQ(target_.connections(), 25);
}

TEST_F(HttpExecution, ACancelledExecutionLetsItsTransferGo) {
    boost::asio::cancellation_signal cancel;
    std::promise<std::string> ended;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::post(runner_.io(), [&] {
        auto run = execute(request("GET", target_.url("/delay/3000")), kUser);
        boost::asio::co_spawn(runner_.io(), std::move(run),
                              boost::asio::bind_cancellation_slot(
                                  cancel.slot(), [&](std::exception_ptr error, Execution e) {
                                      ended.set_value(error ? "exception" : e.failure);
                                  }));
    });
    for (int i = 0; i < 500 && target_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    boost::asio::post(runner_.io(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_EQ(ended.get_future().get(), "Network Error: the request was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The next execution starts clean on the same client.
    EXPECT_EQ(get(target_.url("/p")).status, 200);
}

TEST_F(HttpExecution, RefusesTooManyHeaderNames) {
    auto p = request("GET", target_.url("/p"));
    // The limit includes the accept-encoding header the client adds, so 32,767 names from the user
    // just fit. The next one makes 32,769 and is refused.
    for (int i = 0; i < 32'767; ++i) p.headers.emplace("h" + std::to_string(i), "");
    EXPECT_TRUE(run(p).response);  // with accept-encoding, 32,768 names
    p.headers.emplace("one-more", "");
    EXPECT_EQ(failure(p), "Invalid headers: more than 32768 header names");
}

// A client that could not be built must not stay broken: once the options name a readable
// certificate file, the next execution builds one and succeeds.
TEST_F(HttpExecution, RetriesAFailedClientBuild) {
    ClientOptions options = client_options();
    options.ca_file = "/nonexistent/ca.pem";
    set_client_options(options);
    EXPECT_EQ(failure(request("GET", target_.url("/p"))),
              "Failed to initialize high-performance HTTP client: cannot read the certificate file "
              "/nonexistent/ca.pem: No such file or directory");
    options.ca_file = testing::TestCertificates::get().ca_file;
    set_client_options(options);
    EXPECT_EQ(get(target_.url("/p")).status, 200);
}


TEST(EffectiveTimeout, TheDefaultAndTheCap) {
    struct Case {
        std::optional<std::uint64_t> given;
        std::uint64_t effective;
    } cases[] = {{std::nullopt, 30'000}, {0, 0}, {1'000, 1'000}, {300'000, 300'000}, {300'001, 300'000},
                 {1'000'000'000'000, 300'000}, {UINT64_MAX, 300'000}};
    for (const auto& c : cases) EXPECT_EQ(effective_timeout_ms(c.given, 300'000), c.effective) << c.given.value_or(42);
}

// Executions started on the runner, each one cancellable, their outcomes as
// "status N" or the failure text.
class Executions {
public:
    explicit Executions(test::AsyncRunner& runner) : runner_(runner) {}
    ~Executions() {
        for (auto& e : started_) cancel(*e);
        for (auto& e : started_) e->outcome.wait();
        // The cancellations posted above have run (one runner thread, in order).
        std::promise<void> drained;
        boost::asio::post(runner_.io(), [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }

    struct Started {
        boost::asio::cancellation_signal stop;
        std::promise<std::string> done;
        std::shared_future<std::string> outcome = done.get_future().share();
        bool finished() const { return outcome.wait_for(0s) == std::future_status::ready; }
    };

    Started& start(models::HttpRequestPayload p, std::string user) {
        auto& e = *started_.emplace_back(std::make_unique<Started>());
        boost::asio::post(runner_.io(), [this, &e, p = std::move(p), user = std::move(user)]() mutable {
            boost::asio::co_spawn(runner_.io(), execute(std::move(p), user),
                                  boost::asio::bind_cancellation_slot(e.stop.slot(), [&e](std::exception_ptr error,
                                                                                          Execution x) {
                                      e.done.set_value(error ? "exception"
                                                       : x.response ? "status " + std::to_string(x.response->status)
                                                                    : x.failure);
                                  }));
        });
        return e;
    }
    void cancel(Started& e) {
        boost::asio::post(runner_.io(), [&e] { e.stop.emit(boost::asio::cancellation_type::terminal); });
    }
    // Its outcome, or "still running" after `timeout`.
    static std::string outcome(Started& e, std::chrono::milliseconds timeout = 10s) {
        return e.outcome.wait_for(timeout) == std::future_status::ready ? e.outcome.get() : "still running";
    }

private:
    test::AsyncRunner& runner_;
    std::vector<std::unique_ptr<Started>> started_;
};

template <class Holds>
bool within(std::chrono::milliseconds timeout, Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

models::HttpRequestPayload timed(models::HttpRequestPayload p, std::uint64_t ms) {
    p.timeout_ms = ms;
    return p;
}

// A listener whose accept queue is full: a connection to it never gets past
// the handshake (its SYNs are dropped), as to a host that does not answer.
class FullBacklog {
public:
    FullBacklog() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(50ms);
    }
    ~FullBacklog() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(HttpExecution, TheTimeoutIsCappedAndTheConnectPhaseHasItsOwnBound) {
    ClientOptions options = client_options();
    options.max_timeout_ms = 300;
    options.connect_timeout_ms = 300;
    set_client_options(options);
    SilentTarget silent;
    FullBacklog unanswered;
    Executions runs(runner_);
    // A client-chosen timeout of 31 years ends at the cap; a connection that
    // is never accepted ends at the connect bound, within a longer timeout.
    auto& capped = runs.start(timed(request("GET", silent.url()), 1'000'000'000'000), "u");
    options.max_timeout_ms = 60'000;
    ASSERT_TRUE(within(5s, [&] { return silent.accepted() == 1; }));
    set_client_options(options);
    auto& connecting = runs.start(timed(request("GET", unanswered.url()), 60'000), "u");
    // The time curl names: at least the bound, well short of the timeout asked for.
    auto ended_after = [](const std::string& text, const std::string& pattern) -> long {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[1]) : -1;
    };
    const std::string capped_text = Executions::outcome(capped);
    const long capped_ms = ended_after(capped_text, "^Request Timeout: Operation timed out after (\\d+) milli");
    EXPECT_GE(capped_ms, 300) << capped_text;
    EXPECT_LT(capped_ms, 30'000) << capped_text;
    const std::string connect_text = Executions::outcome(connecting);
    const long connect_ms = ended_after(connect_text, "^Request Timeout: Failed to connect .* after (\\d+) ms");
    EXPECT_GE(connect_ms, 300) << connect_text;
    EXPECT_LT(connect_ms, 30'000) << connect_text;
    EXPECT_TRUE(silent.wait_open_at_most(0, 5s));
}

TEST_F(HttpExecution, TransfersBeyondTheServerBoundWaitInArrivalOrderOrAreRefused) {
    set_transfer_bounds(2, 2);
    SilentTarget silent;
    Executions runs(runner_);
    auto& held1 = runs.start(request("GET", silent.url()), "a");
    auto& held2 = runs.start(request("GET", silent.url()), "a");
    ASSERT_TRUE(silent.wait_accepted_at_least(2, 5s));
    EXPECT_EQ(transfers_in_flight(), 2u);

    auto& first = runs.start(request("GET", target_.url("/p?first")), "b");
    ASSERT_TRUE(within(5s, [] { return transfers_waiting() == 1; }));
    auto& second = runs.start(request("GET", target_.url("/p?second")), "c");
    ASSERT_TRUE(within(5s, [] { return transfers_waiting() == 2; }));
    // As many waiting as may be in flight: the next is refused at once.
    auto& refused = runs.start(request("GET", target_.url("/p?refused")), "d");
    EXPECT_EQ(Executions::outcome(refused),
              "Too Many Requests: the server has 2 outgoing requests in flight and as many waiting");

    // One slot back: the first to come gets it, the second waits on.
    runs.cancel(held1);
    EXPECT_EQ(Executions::outcome(held1), "Network Error: the request was cancelled");
    EXPECT_EQ(Executions::outcome(first), "status 200");
    EXPECT_FALSE(second.finished());
    runs.cancel(held2);
    EXPECT_EQ(Executions::outcome(second), "status 200");
    ASSERT_EQ(target_.requests().size(), 2u);
    EXPECT_EQ(target_.requests()[0].target, "/p?first");

    // A wait ends with the request's own timeout, or when it is cancelled,
    // and gives its place up.
    auto& held3 = runs.start(request("GET", silent.url()), "a");
    auto& held4 = runs.start(request("GET", silent.url()), "a");
    ASSERT_TRUE(silent.wait_accepted_at_least(4, 5s));
    auto& late = runs.start(timed(request("GET", target_.url("/p?late")), 300), "b");
    EXPECT_EQ(Executions::outcome(late), "Request Timeout: no outgoing request slot came free within 300 ms");
    auto& gone = runs.start(request("GET", target_.url("/p?gone")), "b");
    ASSERT_TRUE(within(5s, [] { return transfers_waiting() == 1; }));
    runs.cancel(gone);
    EXPECT_EQ(Executions::outcome(gone), "Network Error: the request was cancelled");
    EXPECT_EQ(transfers_waiting(), 0u);
    runs.cancel(held3);
    runs.cancel(held4);
    EXPECT_TRUE(within(5s, [] { return transfers_in_flight() == 0; }));
    EXPECT_EQ(target_.requests().size(), 2u);
}

TEST_F(HttpExecution, AUserBeyondItsBoundWaitsWithoutHoldingOthersUp) {
    set_transfer_bounds(4, 1);
    SilentTarget silent;
    Executions runs(runner_);
    auto& held = runs.start(request("GET", silent.url()), "a");
    ASSERT_TRUE(silent.wait_accepted_at_least(1, 5s));
    auto& waiting = runs.start(request("GET", target_.url("/p?a")), "a");
    ASSERT_TRUE(within(5s, [] { return transfers_waiting() == 1; }));
    EXPECT_EQ(Executions::outcome(runs.start(request("GET", target_.url("/p?b")), "b")), "status 200");
    EXPECT_EQ(Executions::outcome(runs.start(request("GET", target_.url("/p?a2")), "a")),
              "Too Many Requests: this user has 1 outgoing requests in flight and as many waiting");
    EXPECT_FALSE(waiting.finished());
    runs.cancel(held);
    EXPECT_EQ(Executions::outcome(waiting), "status 200");
    EXPECT_TRUE(within(5s, [] { return transfers_in_flight() == 0 && transfers_waiting() == 0; }));
}

TEST_F(HttpExecution, ForStatusTheBodyIsCountedNotKept) {
    // No room in the response budget for the body, which is not needed.
    set_limits(10'000, 1 << 20, 1'000);
    const std::string bomb = gzip(std::string(1 << 20, '\0'));
    target_.script("/bomb", raw_reply(200, "OK", {{"content-encoding", "gzip"}}, bomb));
    struct Case {
        std::string path;
        std::string execute, for_status;
    } cases[] = {
        {"/bytes/5000", "Failed to read response body: response memory limit of 1000 bytes reached", "status 200"},
        {"/bomb", "Failed to read response body: response memory limit of 1000 bytes reached", "status 200"},
        {"/bytes/10001", "Failed to read response body: response body exceeds 10000 bytes",
         "Failed to read response body: response body exceeds 10000 bytes"},
        {"/status/404", "status 404", "status 404"},
    };
    for (const auto& c : cases) {
        Execution whole = run(request("GET", target_.url(c.path)));
        EXPECT_EQ(whole.response ? "status " + std::to_string(whole.response->status) : whole.failure, c.execute)
            << c.path;
        StatusOutcome counted = runner_.run(execute_for_status(request("GET", target_.url(c.path)), kUser));
        EXPECT_EQ(counted.status ? "status " + std::to_string(*counted.status) : counted.failure, c.for_status)
            << c.path;
    }
    EXPECT_EQ(response_memory_in_use(), 0u);
}

// The CPU time of the runner's one thread, where executions run (a network
// thread in the server).
std::chrono::microseconds runner_thread_cpu(test::AsyncRunner& runner) {
    return runner.run([]() -> boost::asio::awaitable<std::chrono::microseconds> {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        co_return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_nsec / 1000);
    });
}

TEST_F(HttpExecution, ABodyThatInflatesIsDecodedOffTheNetworkThread) {
    // 64 KiB on the wire, 64 MiB decoded: tens of milliseconds of CPU each.
    const std::string bomb = gzip(std::string(64 << 20, '\0'));
    target_.script("/bomb", raw_reply(200, "OK", {{"content-encoding", "gzip"}}, bomb));
    const auto before = runner_thread_cpu(runner_);
    for (int i = 0; i < 4; ++i) {
        auto r = get(target_.url("/bomb"));
        EXPECT_EQ(r.metrics->response_body_uncompressed_bytes, 64u << 20);
    }
    // What the thread itself did: the transfers and the hand-over.
    EXPECT_LT(runner_thread_cpu(runner_) - before, std::chrono::milliseconds(40));
}

}  // namespace
}  // namespace korvi::service::http_client_service
