// The HTTP/1.1 session (Boost.Beast) and the first-bytes choice between the
// two protocols. The only translation unit of the server with Beast in it.
#include "http/connection.hpp"

#include "http/log.hpp"
#include "http/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstring>

namespace korvi::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP2-Settings is base64url without padding.
std::optional<std::string> decode_base64url(std::string_view in) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-' || c == '+') v = 62;
        else if (c == '_' || c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

class Http1Session {
public:
    Http1Session(beast::tcp_stream stream, beast::flat_buffer buffer,
                 std::shared_ptr<const Handler> handler, ServerOptions options)
        : stream_(std::move(stream)), buffer_(std::move(buffer)), handler_(std::move(handler)),
          options_(options) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<void> reply_and_close(int status, std::string body);
    asio::awaitable<bool> write_response(Response& res, unsigned version, bool keep_alive, bool head);
    template <class Fill>
    asio::awaitable<bool> write_stream(Response& res, unsigned version, const Fill& fill);
    asio::awaitable<void> upgrade_to_h2c(Request request, std::string settings);
    asio::awaitable<void> close_gracefully();

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Handler> handler_;
    ServerOptions options_;
    std::string peer_;
};

asio::awaitable<void> Http1Session::run() {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();

    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        parser.body_limit(options_.body_limit);

        stream_.expires_after(options_.read_timeout);
        auto [header_ec, n1] = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
        if (!header_ec && !parser.is_done() &&
            iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
            auto [cont_ec, n] = co_await bhttp::async_write(stream_, cont, use_tuple);
            if (cont_ec) co_return;
        }
        beast::error_code read_ec = header_ec;
        if (!read_ec && !parser.is_done()) {
            auto [body_ec, n2] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
            read_ec = body_ec;
        }
        if (read_ec) {
            if (read_ec == bhttp::error::body_limit)
                co_await reply_and_close(413, "Failed to buffer the request body: length limit exceeded");
            else if (read_ec == bhttp::error::header_limit)
                co_await reply_and_close(431, {});
            else if (read_ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     read_ec != bhttp::error::end_of_stream && read_ec != bhttp::error::partial_message)
                co_await reply_and_close(400, {});
            co_return;  // end of stream, timeout, reset: nothing to answer
        }

        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        split_target(msg.target(), req.path, req.query);
        for (const auto& field : msg)
            req.headers.add(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(msg.body());
        req.peer_address = peer_;
        const unsigned version = msg.version();
        const bool keep_alive = msg.keep_alive();
        const bool head = req.method == "HEAD";

        if (auto upgrade = msg[bhttp::field::upgrade]; version == 11 && has_token(upgrade, "h2c")) {
            auto settings_field = msg["HTTP2-Settings"];
            auto settings = decode_base64url(settings_field);
            if (settings && has_token(msg[bhttp::field::connection], "upgrade") &&
                msg.count("HTTP2-Settings") == 1) {
                co_await upgrade_to_h2c(std::move(req), std::move(*settings));
                co_return;
            }
        }

        Response res = co_await call_handler(*handler_, req);
        bool ok = co_await write_response(res, version, keep_alive, head);
        if (!ok) co_return;
        if (!keep_alive) {
            co_await close_gracefully();
            co_return;
        }
    }
}

asio::awaitable<bool> Http1Session::write_response(Response& res, unsigned version, bool keep_alive,
                                                   bool head) {
    const bool no_body = head || res.status == 204 || res.status == 304 || res.status < 200;
    auto fill = [&](auto& msg) {
        msg.result(static_cast<unsigned>(res.status));
        msg.reason(reason_phrase(res.status).value_or(""));
        for (const auto& h : res.headers) msg.insert(h.name, h.value);
        msg.keep_alive(keep_alive);
    };

    if (res.stream && !head) co_return co_await write_stream(res, version, fill);

    bhttp::response<bhttp::string_body> msg{bhttp::status::ok, version};
    fill(msg);
    if (!res.stream && res.status != 204 && res.status != 304 && res.status >= 200)
        msg.content_length(res.body.size());
    if (!no_body) msg.body() = std::move(res.body);
    stream_.expires_after(options_.write_timeout);
    if (head) {
        bhttp::response_serializer<bhttp::string_body> sr{msg};
        auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, use_tuple);
        co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream_, msg, use_tuple);
    co_return !ec;
}

// A streamed reply (server-sent events) ends the connection. It may wait long
// between chunks, so a watcher reads the socket and cancels the wait for the
// next chunk as soon as the client has gone.
template <class Fill>
asio::awaitable<bool> Http1Session::write_stream(Response& res, unsigned version, const Fill& fill) {
    bhttp::response<bhttp::empty_body> msg{bhttp::status::ok, version};
    fill(msg);
    msg.keep_alive(false);
    if (version >= 11) msg.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    stream_.expires_after(options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, use_tuple);
    if (ec) co_return false;

    struct Watch {
        asio::cancellation_signal stop;
        bool gone = false;
    };
    auto watch = std::make_shared<Watch>();
    auto& socket = stream_.socket();
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        [watch, &socket]() -> asio::awaitable<void> {
            std::array<char, 256> sink;
            for (;;) {
                auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
                if (rec) break;
            }
            watch->gone = true;
            watch->stop.emit(asio::cancellation_type::terminal);
        },
        asio::detached);

    try {
        while (!watch->gone) {
            auto chunk = co_await asio::co_spawn(
                executor, res.stream->next(), asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
            if (!chunk) break;
            if (chunk->empty() || watch->gone) continue;
            stream_.expires_after(options_.write_timeout);
            beast::error_code wec;
            if (version >= 11)
                std::tie(wec, n) =
                    co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*chunk)), use_tuple);
            else
                std::tie(wec, n) = co_await asio::async_write(stream_, asio::buffer(*chunk), use_tuple);
            if (wec) co_return false;
        }
    } catch (const std::exception& e) {
        module_logger("app_lib::server")->debug("response stream ended: {}", e.what());
        co_return false;
    }
    if (version >= 11 && !watch->gone) {
        stream_.expires_after(options_.write_timeout);
        std::tie(ec, n) = co_await asio::async_write(stream_, bhttp::make_chunk_last(), use_tuple);
    }
    co_return false;
}

asio::awaitable<void> Http1Session::reply_and_close(int status, std::string body) {
    Response res;
    res.status = status;
    if (!body.empty()) res.headers.set("content-type", "text/plain; charset=utf-8");
    res.body = std::move(body);
    if (co_await write_response(res, 11, false, false)) co_await close_gracefully();
}

// Half-close and drain what the client still sends, so that it reads our
// reply instead of a reset.
asio::awaitable<void> Http1Session::close_gracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    stream_.expires_after(std::chrono::seconds(2));
    while (drained < 8 * kBodyLimit) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
        drained += n;
    }
    stream_.close();
}

asio::awaitable<void> Http1Session::upgrade_to_h2c(Request request, std::string settings) {
    bhttp::response<bhttp::empty_body> msg{bhttp::status::switching_protocols, 11};
    msg.set(bhttp::field::connection, "Upgrade");
    msg.set(bhttp::field::upgrade, "h2c");
    stream_.expires_after(options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, msg, use_tuple);
    if (ec) co_return;
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    stream_.expires_never();
    H2cUpgrade upgrade{std::move(request), std::move(settings)};
    co_await run_http2(stream_.release_socket(), std::move(received), handler_, options_,
                       std::move(upgrade));
}

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ServerOptions options) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Read until the bytes differ from the HTTP/2 preface or all of it is there.
    stream.expires_after(options.read_timeout);
    while (buffer.size() < kPreface.size()) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kPreface.size() - buffer.size()),
                                                       use_tuple);
        if (ec) co_return;
        buffer.commit(n);
        std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (kPreface.substr(0, got.size()) != got) break;
    }
    std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got == kPreface) {
        std::string received(got);
        stream.expires_never();
        co_await run_http2(stream.release_socket(), std::move(received), std::move(handler), options,
                           std::nullopt);
        co_return;
    }
    Http1Session session(std::move(stream), std::move(buffer), std::move(handler), options);
    co_await session.run();
}

}  // namespace korvi::http::detail
