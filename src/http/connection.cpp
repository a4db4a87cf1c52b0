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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstring>
#include <iterator>

namespace korvi::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Two memchr scans; find_first_of runs one per byte.
bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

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

using Clock = std::chrono::steady_clock;

// One connection until it speaks HTTP/2 or ends. Time limits are deadlines
// that a watchdog checks, so that a request costs no timer operations.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
public:
    Http1Session(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options)
        : socket_(std::move(socket)), watchdog_(socket_.get_executor()), handler_(std::move(handler)),
          options_(options) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<void> serve_http1();
    asio::awaitable<void> reply_and_close(int status, std::string body);
    asio::awaitable<bool> write_response(Response& res, unsigned version, bool keep_alive, bool head);
    template <class Fill>
    asio::awaitable<bool> write_stream(Response& res, unsigned version, const Fill& fill);
    asio::awaitable<void> upgrade_to_h2c(Request request, std::string settings);
    asio::awaitable<void> close_gracefully();
    asio::awaitable<void> watch_deadline();
    // The socket is closed once `limit` has passed without a new deadline.
    void deadline_in(std::chrono::milliseconds limit);
    void no_deadline() { deadline_ = Clock::time_point::max(); }
    void stop_watchdog();
    std::string_view buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    tcp::socket socket_;
    asio::steady_timer watchdog_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timer_at_ = Clock::time_point::max();
    bool finished_ = false;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Handler> handler_;
    ServerOptions options_;
    std::string peer_;
    std::string head_;  // reply head, its capacity kept across requests
};

void Http1Session::deadline_in(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    // The watchdog sleeps until timer_at_; wake it only when that is too late.
    if (deadline_ < timer_at_) watchdog_.cancel();
}

void Http1Session::stop_watchdog() {
    finished_ = true;
    watchdog_.cancel();
}

asio::awaitable<void> Http1Session::watch_deadline() {
    auto self = shared_from_this();
    while (!finished_) {
        // Without a deadline (a handler or a stream at work) look again later.
        timer_at_ = deadline_ == Clock::time_point::max()
                        ? Clock::now() + std::min(options_.read_timeout, options_.write_timeout)
                        : deadline_;
        watchdog_.expires_at(timer_at_);
        co_await watchdog_.async_wait(use_tuple);
        if (finished_) break;
        if (Clock::now() >= deadline_) {
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_both, ec);
            socket_.close(ec);
            break;
        }
    }
    timer_at_ = Clock::time_point::max();
}

asio::awaitable<void> Http1Session::run() {
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
    auto self = shared_from_this();
    asio::co_spawn(co_await asio::this_coro::executor, watch_deadline(), asio::detached);

    // Read until the bytes differ from the HTTP/2 preface or all of it is there.
    deadline_in(options_.read_timeout);
    while (buffer_.size() < kPreface.size()) {
        auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kPreface.size() - buffer_.size()),
                                                         use_tuple);
        if (rec) {
            stop_watchdog();
            co_return;
        }
        buffer_.commit(n);
        if (kPreface.substr(0, buffer_.size()) != buffered()) break;
    }
    if (buffered() == kPreface) {
        stop_watchdog();
        std::string received(buffered());
        co_await run_http2(std::move(socket_), std::move(received), handler_, options_, std::nullopt);
        co_return;
    }
    // Replies are first written without waiting (write_response).
    socket_.non_blocking(true, ec);
    if (!ec) co_await serve_http1();
    stop_watchdog();
    socket_.close(ec);
}

asio::awaitable<void> Http1Session::serve_http1() {
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        parser.body_limit(options_.body_limit);

        deadline_in(options_.read_timeout);
        auto [header_ec, n1] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
        if (!header_ec && !parser.is_done() &&
            iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
            auto [cont_ec, n] = co_await bhttp::async_write(socket_, cont, use_tuple);
            if (cont_ec) co_return;
        }
        beast::error_code read_ec = header_ec;
        if (!read_ec && !parser.is_done()) {
            auto [body_ec, n2] = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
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
        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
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

        no_deadline();  // the handler takes the time it needs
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

    // The head is written by hand: most replies then leave in one
    // non-blocking write, without a round through the scheduler.
    using namespace std::string_view_literals;  // no strlen per piece
    std::string& out = head_;
    out.clear();
    out += version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    out += std::to_string(res.status);
    out += ' ';
    out += reason_phrase(res.status).value_or("");
    out += "\r\n"sv;
    for (const auto& h : res.headers) {
        if (iequals(h.name, "content-length") || iequals(h.name, "connection") ||
            iequals(h.name, "transfer-encoding") || has_line_break(h.name) || has_line_break(h.value))
            continue;
        out += h.name;
        out += ": "sv;
        out += h.value;
        out += "\r\n"sv;
    }
    if (!keep_alive && version >= 11) out += "Connection: close\r\n"sv;
    if (keep_alive && version < 11) out += "Connection: keep-alive\r\n"sv;
    if (!res.stream && res.status != 204 && res.status != 304 && res.status >= 200) {
        out += "Content-Length: "sv;
        out += std::to_string(res.body.size());
        out += "\r\n"sv;
    }
    out += "\r\n"sv;
    std::array<asio::const_buffer, 2> parts{asio::buffer(out),
                                            no_body ? asio::const_buffer() : asio::buffer(res.body)};
    const std::size_t total = asio::buffer_size(parts);

    boost::system::error_code ec;
    std::size_t written = socket_.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return false;
    if (written < total) {
        deadline_in(options_.write_timeout);
        auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(parts);
        rest.consume(written);
        auto [wec, n] = co_await asio::async_write(socket_, rest, use_tuple);
        if (wec) co_return false;
    }
    co_return true;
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
    deadline_in(options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(socket_, sr, use_tuple);
    if (ec) co_return false;

    struct Watch {
        asio::cancellation_signal stop;
        bool gone = false;
    };
    auto watch = std::make_shared<Watch>();
    auto& socket = socket_;
    auto executor = co_await asio::this_coro::executor;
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
            no_deadline();
            auto chunk = co_await asio::co_spawn(
                executor, res.stream->next(), asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
            if (!chunk) break;
            if (chunk->empty() || watch->gone) continue;
            deadline_in(options_.write_timeout);
            beast::error_code wec;
            if (version >= 11)
                std::tie(wec, n) =
                    co_await asio::async_write(socket_, bhttp::make_chunk(asio::buffer(*chunk)), use_tuple);
            else
                std::tie(wec, n) = co_await asio::async_write(socket_, asio::buffer(*chunk), use_tuple);
            if (wec) co_return false;
        }
    } catch (const std::exception& e) {
        module_logger("app_lib::server")->debug("response stream ended: {}", e.what());
        co_return false;
    }
    if (version >= 11 && !watch->gone) {
        deadline_in(options_.write_timeout);
        std::tie(ec, n) = co_await asio::async_write(socket_, bhttp::make_chunk_last(), use_tuple);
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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    deadline_in(std::chrono::seconds(2));
    while (drained < 8 * kBodyLimit) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
        drained += n;
    }
    socket_.close(ec);
}

asio::awaitable<void> Http1Session::upgrade_to_h2c(Request request, std::string settings) {
    bhttp::response<bhttp::empty_body> msg{bhttp::status::switching_protocols, 11};
    msg.set(bhttp::field::connection, "Upgrade");
    msg.set(bhttp::field::upgrade, "h2c");
    deadline_in(options_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(socket_, msg, use_tuple);
    if (ec) co_return;
    stop_watchdog();
    std::string received(buffered());
    H2cUpgrade upgrade{std::move(request), std::move(settings)};
    co_await run_http2(std::move(socket_), std::move(received), handler_, options_, std::move(upgrade));
}

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ServerOptions options) {
    auto session = std::make_shared<Http1Session>(std::move(socket), std::move(handler), options);
    co_await session->run();
}

}  // namespace korvi::http::detail
