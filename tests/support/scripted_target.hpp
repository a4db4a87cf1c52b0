#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::testing {

// One request as the target read it.
struct TargetRequest {
    std::string head;  // request line and header lines, each with CR LF, without the blank line
    std::string body;
    std::string method;
    std::string target;
    std::chrono::steady_clock::time_point received;  // when its last byte was read
    // The value of the first header of that name (any case), or empty.
    std::string header(std::string_view name) const;
    int count(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
};

// An HTTP/1.1 server on loopback for the outgoing client, answering exact
// bytes. Built-in paths:
//   /p              200, content-length, content-type, "x: y", body = target + "\n"
//   /echo           200 text/plain, body = the request's head and body as received
//   /status/N       status N with the reason "Whatever", empty body
//   /delay/MS       200 "ok" after MS milliseconds
//   /sched          200 "ok" after 70, 10, 100, 40, 20, 90, 30, 60, 50, 80 ms
//                   (the k-th request since the start or clear(), in turn)
//   /png?size=N     image/png of N bytes (3000 by default), not UTF-8
//   /redirect/N     302 to /redirect/N-1; /redirect/0 answers 200 "done"
//   /hsts           200 with the four security headers
//   /bytes/N        N bytes of 'a' with a length; /bytes/N?chunked without one
// Any other path answers what script() gave it, else 404.
class ScriptedTarget {
public:
    enum class Tls {
        none,
        trusted,      // the test CA's certificate for localhost and 127.0.0.1
        self_signed,  // a certificate no CA vouches for
        wrong_host,   // the test CA's certificate, served on 127.0.0.2
    };
    explicit ScriptedTarget(Tls tls = Tls::none);
    ~ScriptedTarget();
    ScriptedTarget(const ScriptedTarget&) = delete;
    ScriptedTarget& operator=(const ScriptedTarget&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" + path (https:// and 127.0.0.2 as the mode says).
    std::string url(std::string_view path) const;

    // The exact reply to requests for `path` (the target before '?'); with
    // close, the connection ends after it.
    void script(std::string path, std::string reply, bool close = false);

    std::vector<TargetRequest> requests() const;
    // Connections accepted since the start or the last clear().
    int connections() const;
    // The most requests in progress at once.
    int most_in_flight() const;
    void clear();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A reply with these exact bytes: status line, the headers, content-length
// of the body unless one is given, the body.
std::string raw_reply(int status, std::string_view reason,
                      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                      bool add_length = true);

}  // namespace korvi::testing
