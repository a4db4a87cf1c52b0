// Request-body decoding against Boost.JSON on the same bytes, in one run.
//
// korvi: the project's decoder, bytes straight into the request record.
// boost parse: boost::json::parse, the tree only (default allocator).
// boost parse+extract: a reused parser on a monotonic buffer (Boost's fastest
// path), then the same record filled from the tree; the fair like-for-like.

#include "models/dto/collection_dto.hpp"
#include "models/dto/execution_dto.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace korvi::models;
namespace bj = boost::json;

// payload, headers and authorization are JSON documents inside JSON strings, so a decoder has to
// unescape many quotes. The doubled backslash before u00e9 decodes to a backslash and the letters,
// not to an accented character.
std::string saved_request_body() {
    return R"({"id":"6f1c2a8e-3b7d-4c55-9a0e-2d4b8f1e7c31","user_id":"b1e0c9d4-5f6a-4e2b-8c7d-0a9b8c7d6e5f",)"
           R"("app_env_id":"0d2c4e6f-8a1b-4c3d-9e5f-7a6b5c4d3e2f","folder_id":"a3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d",)"
           R"("name":"Create order","method_name":"POST","tab_name":"Create order",)"
           R"("payload":"{\"customer_id\":\"c-1029\",\"items\":[{\"sku\":\"A-77\",\"qty\":2,\"price\":19.99},)"
           R"({\"sku\":\"B-12\",\"qty\":1,\"price\":5.5}],\"note\":\"Leave at the door \\u00e9\",\"express\":true}",)"
           R"("headers":"[{\"key\":\"Content-Type\",\"value\":\"application/json\",\"enabled\":true},)"
           R"({\"key\":\"Accept\",\"value\":\"application/json\",\"enabled\":true},)"
           R"({\"key\":\"X-Request-Id\",\"value\":\"{{request_id}}\",\"enabled\":false}]",)"
           R"("authorization":"{\"type\":\"bearer\",\"token\":\"{{token}}\"}","color_code":"#3B82F6",)"
           R"("icons":"send","protocol":"http","body_type":"json",)"
           R"("workspace_id":"ws_8d7c6b5a-4e3f-4a2b-9c1d-0e9f8a7b6c5d","local_only":false})";
}

// Complements the flat record above with a nested object of ten headers and one long, heavily
// escaped string.
std::string execution_payload_body() {
    std::string body = R"({"url":"https://api.example.test/v2/orders?expand=items&limit=50","method":"POST","headers":{)";
    const char* names[] = {"Content-Type", "Accept", "Authorization", "User-Agent", "X-Request-Id",
                           "Accept-Language", "Cache-Control", "X-Trace", "Origin", "Referer"};
    for (int i = 0; i < 10; ++i) {
        if (i) body += ',';
        body += std::string("\"") + names[i] + "\":\"value-" + std::to_string(i) + "-abcdefghijklmnopqrstuvwxyz\"";
    }
    body += R"(},"body":")";
    // The comma after the last fragment does no harm: the fragments are text within the body
    // string and are not parsed as JSON themselves.
    for (int i = 0; i < 40; ++i)
        body += R"({\"line\":)" + std::to_string(i) + R"(,\"text\":\"lorem ipsum dolor sit amet\"},)";
    body += R"(","timeout_ms":30000})";
    return body;
}

std::string str(const bj::value& v) { return std::string(v.as_string()); }
// A missing key and an explicit null both give nullopt, so optional fields need no check at the
// call site.
std::optional<std::string> opt_str(const bj::object& o, const char* k) {
    auto* v = o.if_contains(k);
    if (!v || v->is_null()) return std::nullopt;
    return str(*v);
}

// Required fields go through at(), which throws when the key is missing; the others go through
// opt_str. The strings are copied out of the tree, so the record stays valid after the tree and
// its memory are gone.
CreateNewTabDto tab_from_tree(const bj::value& v) {
    const auto& o = v.as_object();
    CreateNewTabDto d;
    d.id = opt_str(o, "id");
    d.user_id = opt_str(o, "user_id");
    d.app_env_id = str(o.at("app_env_id"));
    d.folder_id = opt_str(o, "folder_id");
    d.name = str(o.at("name"));
    d.method_name = str(o.at("method_name"));
    d.tab_name = opt_str(o, "tab_name");
    d.payload = opt_str(o, "payload");
    d.headers = opt_str(o, "headers");
    d.authorization = opt_str(o, "authorization");
    d.color_code = opt_str(o, "color_code");
    d.icons = opt_str(o, "icons");
    d.protocol = opt_str(o, "protocol");
    d.body_type = opt_str(o, "body_type");
    d.workspace_id = opt_str(o, "workspace_id");
    // A missing or null flag leaves the record's default in place.
    if (auto* b = o.if_contains("local_only"); b && !b->is_null()) d.local_only = b->as_bool();
    return d;
}

HttpRequestPayload payload_from_tree(const bj::value& v) {
    const auto& o = v.as_object();
    HttpRequestPayload d;
    d.url = str(o.at("url"));
    d.method = str(o.at("method"));
    if (auto* h = o.if_contains("headers"))
        for (const auto& [k, val] : h->as_object()) d.headers[std::string(k)] = str(val);
    d.body = opt_str(o, "body");
    // The parser stores a small positive number such as 30000 as a signed integer, so as_uint64
    // would throw here; to_number converts it and checks the range.
    if (auto* t = o.if_contains("timeout_ms"); t && !t->is_null()) d.timeout_ms = t->to_number<std::uint64_t>();
    return d;
}

// Time per call of each contender, best of 7 rounds; the rounds take turns so
// that a busy moment on a shared machine hits all of them alike.
template <class... F>
std::vector<double> best_ns_per_op(int iterations, F&&... contenders) {
    // Starts far above any real timing, so the first round replaces it.
    std::vector<double> best(sizeof...(F), 1e300);
    for (int round = 0; round < 7; ++round) {
        // Restarts at 0 in each round and moves on with each call of time. The comma fold runs the
        // contenders from left to right, so best[k] belongs to the k-th argument.
        std::size_t k = 0;
        auto time = [&](auto& f) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < iterations; ++i) f();
            auto t1 = std::chrono::steady_clock::now();
            // Clock reads surround the whole batch, which keeps their own cost out of the result:
            // 200,000 calls in 40 ms count as 200 ns each.
            best[k] = std::min(best[k], std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations);
            ++k;
        };
        (time(contenders), ...);
    }
    return best;
}

// Writes to a volatile have to be carried out, which keeps the tree-only contender's result in
// use.
volatile std::size_t sink;

// Results land here so that no decode can be optimised away.
template <class Dto>
Dto kept;

template <class Dto, class FromTree>
void run(const char* label, const std::string& body, FromTree from_tree) {
    const int n = 200'000;
    // The body has to decode, or the figures mean nothing.
    auto ours = Dto::deserialize(body);
    if (!ours) {
        std::printf("decode failed: %s\n", ours.fault().text().c_str());
        return;
    }
    // Reused for each tree; the monotonic resource takes memory from the heap only once these 16
    // KiB are used up.
    unsigned char buffer[16384];
    bj::parser parser;
    auto times = best_ns_per_op(
        n,
        [&] {
            // Dereferenced without a check because the same body was decoded successfully above.
            auto d = Dto::deserialize(body);
            kept<Dto> = std::move(*d);
        },
        [&] {
            auto v = bj::parse(body);
            sink = sink + v.is_object();
        },
        [&] {
            // A fresh resource starts again at the front of the buffer. It is declared before the
            // tree, so the tree is destroyed first, while its memory still exists.
            bj::monotonic_resource mr(buffer, sizeof buffer);
            parser.reset(&mr);
            parser.write(body);
            auto v = parser.release();
            // from_tree copies into a record with memory of its own, so nothing kept refers to the
            // buffer that the next call overwrites.
            kept<Dto> = from_tree(v);
        });
    double korvi = times[0], parse = times[1], extract = times[2];
    // Bytes per nanosecond times 1000 is MB/s: 1000 bytes in 500 ns make 2000 MB/s.
    auto mbps = [&](double ns) { return body.size() / ns * 1e3; };
    std::printf("%-18s %6zu B | korvi %8.0f ns %7.0f MB/s | boost parse %8.0f ns %7.0f MB/s | "
                "boost parse+extract %8.0f ns %7.0f MB/s\n",
                label, body.size(), korvi, mbps(korvi), parse, mbps(parse), extract, mbps(extract));
}

}  // namespace

int main() {
    std::printf("request-body decoding, best of 7 rounds of 200000\n");
    // The type argument selects both the decoder under test and the kept variable, so the tree
    // function has to return that same type.
    run<CreateNewTabDto>("saved request", saved_request_body(), tab_from_tree);
    run<HttpRequestPayload>("execution payload", execution_payload_body(), payload_from_tree);
    return 0;
}
