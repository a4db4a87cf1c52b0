#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

struct CannedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A mail web API on loopback, HTTP or HTTPS (the test CA's certificate), that
// records each request and answers with the canned response. One request per
// connection.
class FakeMailApi {
public:
    enum class Scheme { Http, Https };
    explicit FakeMailApi(Scheme scheme = Scheme::Http);
    ~FakeMailApi();
    FakeMailApi(const FakeMailApi&) = delete;
    FakeMailApi& operator=(const FakeMailApi&) = delete;

    // "http://127.0.0.1:PORT" or "https://localhost:PORT"
    std::string base_url() const;
    void respond_with(CannedResponse response);
    // Close each connection after reading the request, without an answer.
    void drop_connections(bool drop);
    std::vector<RecordedRequest> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::testing
