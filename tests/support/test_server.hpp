#pragma once

#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvi::test {

struct HttpReply {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// The HTTP server on 127.0.0.1 and a port the system chose, serving `handler`
// on `threads` worker loops of its own until destroyed (connections spread
// over them in turn, as in the server).
//
//   test::TestServer server;                       // no handler yet
//   auto state = server.run([] { return make_state(); });   // pools on the server's threads
//   server.set_handler(router::create_router(state));
//   auto reply = server.request("GET", "/api/tabs", "", {{"Authorization", "Bearer t"}});
class TestServer {
public:
    explicit TestServer(http::Handler handler = {}, http::ServerOptions options = {}, int threads = 2);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Replaces the handler; call it before sending requests.
    void set_handler(http::Handler handler);
    // The executor of the first worker loop (PostgreSQL pools opened by run() bind to it).
    boost::asio::any_io_executor executor() const;
    // Runs make() as a coroutine on the first worker loop and waits for its result.
    template <class MakeAwaitable>
    auto run(MakeAwaitable make) const {
        return boost::asio::co_spawn(executor(), make(), boost::asio::use_future).get();
    }

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // One HTTP/1.1 request on a new connection.
    HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                      std::vector<http::Header> headers = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

// An HTTP/1.1 client connection kept open across requests (keep-alive).
class HttpConnection {
public:
    explicit HttpConnection(unsigned short port);
    ~HttpConnection();
    HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                      std::vector<http::Header> headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server program run as a child process in a temporary folder of its own
// (from a link there, beside empty .env files: no developer's .env is read),
// with a clean environment plus `env`. Killed when destroyed.
class ServerProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    ServerProcess(const std::string& binary, const Env& env);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port of the "listening on" line; 0 when the program ended or the
    // time ran out first.
    unsigned short wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The exit code; -1 when the time ran out.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    int pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what the child wrote until `done` holds or the time runs out.
    template <class Done>
    bool pump(std::chrono::milliseconds timeout, Done done);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int exit_code_ = -1;
    std::string dir_;
    std::string out_;
    std::string err_;
};

// A loopback TCP port that was free a moment ago.
unsigned short free_port();

}  // namespace korvi::test
