/*
 * Answers HTTP requests on a loopback port with one preset response and keeps a copy of each
 * request for the test to look at. The listener hands a socket to session, which adds TLS if the
 * scheme asks for it, and serve then reads one request, records it and replies. Connection
 * handling and the test's calls share the response and the request list under one mutex, while the
 * drop flag is atomic. The scheme and certificate must be in place before the listener starts.
 */
#include "support/fake_mail_api.hpp"

#include "support/fake_smtp_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/socket_channel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace korvi::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;


std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

struct FakeMailApi::Impl {
    Scheme scheme;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::atomic<bool> drop{false};

    mutable std::mutex mutex;
    CannedResponse response;
    std::vector<RecordedRequest> requests;
    // Declared last, so it is destroyed first, ahead of the state its sessions use.
    LoopbackListener listener;

    void session(tcp::socket& socket) {
        // Stays null for plain HTTP. The stream only refers to the socket, and the channel gets a
        // raw pointer to the stream, so both must outlive serve.
        std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_stream;
        if (scheme == Scheme::Https) {
            tls_stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, tls);
            tls_stream->handshake(asio::ssl::stream_base::server);
        }
        serve(SocketChannel{socket, tls_stream.get()});
    }

    void serve(SocketChannel s) {
        std::string data;
        char chunk[8192];
        boost::system::error_code ec;
        std::size_t header_end;
        // One read may end inside the header or run on into the body, so data keeps everything
        // received so far.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            std::size_t n = s.read_some(chunk, sizeof chunk, ec);
            if (ec) return;
            data.append(chunk, n);
        }
        RecordedRequest req;
        std::string_view head(data.data(), header_end);
        std::size_t eol = head.find("\r\n");
        std::string_view request_line = head.substr(0, eol);
        req.method = std::string(request_line.substr(0, request_line.find(' ')));
        auto target_start = request_line.find(' ') + 1;
        // The target lies between the first and the last space: "POST /send HTTP/1.1" gives start
        // 5 and length 10 - 5, so "/send".
        req.target = std::string(request_line.substr(target_start, request_line.rfind(' ') - target_start));
        std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            std::string_view line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            std::string value(line.substr(colon + 1));
            // A value of blanks alone gives npos here, which erases all of it.
            value.erase(0, value.find_first_not_of(" \t"));
            req.headers.emplace_back(std::string(line.substr(0, colon)), value);
            pos = end + 2;
        }
        std::size_t length = 0;
        if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
        // The client may hold its body back until this interim reply, so it goes out before the
        // body is read.
        if (iequals(req.header("Expect"), "100-continue")) s.write("HTTP/1.1 100 Continue\r\n\r\n");
        std::string body = data.substr(header_end + 4);
        while (body.size() < length) {
            std::size_t n = s.read_some(chunk, sizeof chunk, ec);
            if (ec) return;
            body.append(chunk, n);
        }
        req.body = body.substr(0, length);
        CannedResponse answer;
        {
            // Recorded before the reply is written, so a client that has its answer can already
            // find the request in requests().
            std::lock_guard lock(mutex);
            requests.push_back(req);
            answer = response;
        }
        // Checked after recording, so a dropped request is still listed.
        if (drop) return;
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
        for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += answer.body;
        s.write(out);
    }
};

FakeMailApi::FakeMailApi(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    if (scheme == Scheme::Https) {
        const auto& certs = TestCertificates::get();
        impl_->tls.use_certificate_chain_file(certs.cert_file);
        impl_->tls.use_private_key_file(certs.key_file, asio::ssl::context::pem);
    }
    // Started last, because sessions may use the scheme and the TLS context from here on.
    impl_->listener.start([impl = impl_.get()](tcp::socket& socket) { impl->session(socket); });
}

FakeMailApi::~FakeMailApi() { impl_->listener.stop(); }

std::string FakeMailApi::base_url() const {
    auto port = std::to_string(impl_->listener.port());
    return impl_->scheme == Scheme::Https ? "https://localhost:" + port : "http://127.0.0.1:" + port;
}

void FakeMailApi::respond_with(CannedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->response = std::move(response);
}

void FakeMailApi::drop_connections(bool drop) { impl_->drop = drop; }

std::vector<RecordedRequest> FakeMailApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace korvi::testing
