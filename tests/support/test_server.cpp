#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvi::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct TestServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
};

TestServer::TestServer(http::Handler handler, http::ServerOptions options, int threads)
    : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, http::serve(impl_->acceptor, std::move(handler), options),
                   asio::detached);
    for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

HttpReply TestServer::request(std::string_view method, std::string_view target, std::string body,
                              std::vector<http::Header> headers) const {
    HttpConnection conn(port_);
    return conn.request(method, target, std::move(body), std::move(headers));
}

struct HttpConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::request(std::string_view method, std::string_view target, std::string body,
                                  std::vector<http::Header> headers) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& h : headers) req.insert(h.name, h.value);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    bhttp::write(impl_->socket, req);

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(impl_->socket, impl_->buffer, parser);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.add(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
}

}  // namespace korvi::test
