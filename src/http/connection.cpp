// The HTTP/1.1 session and the first-bytes choice between the two protocols.
// Beast only parses here, called directly from the session so that nothing it
// throws can leave the connection; replies are written by hand.
#include "http/connection.hpp"

#include "http/client_watch.hpp"
#include "http/cors.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/http_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace korvi::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The most one read adds to the connection's buffer.
constexpr std::size_t kReadSize = 65536;

// Calls `each` with every item of a comma-separated list, blanks trimmed.
template <class Each>
void for_each_token(std::string_view list, const Each& each) {
    for (;;) {
        auto comma = list.find(',');
        if (auto item = util::trim_blanks(list.substr(0, comma)); !item.empty()) each(item);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

bool has_token(std::string_view list, std::string_view token) {
    bool found = false;
    for_each_token(list, [&](std::string_view item) { found = found || iequals(item, token); });
    return found;
}

// A body must not be readable two ways: with Transfer-Encoding the last coding
// is chunked (once) and there is no Content-Length; an HTTP/1.1 request names
// exactly one Host.
bool framing_is_sound(const bhttp::request<bhttp::string_body>& msg) {
    if (msg.version() >= 11 && msg.count(bhttp::field::host) != 1) return false;
    if (msg.count(bhttp::field::transfer_encoding) == 0) return true;
    if (msg.count(bhttp::field::content_length) != 0) return false;
    int chunked = 0;
    bool last_chunked = false;
    for (auto it = msg.find(bhttp::field::transfer_encoding);
         it != msg.end() && it->name() == bhttp::field::transfer_encoding; ++it)
        for_each_token(it->value(), [&](std::string_view coding) {
            last_chunked = iequals(coding, "chunked");
            chunked += last_chunked;
        });
    return last_chunked && chunked == 1;
}

// Whether bytes that wait unparsed inside a chunked body are the last chunk
// and its trailers (rather than a chunk line that never ends).
bool at_last_chunk(std::string_view pending) {
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
    std::size_t zeros = 0;
    while (zeros < pending.size() && pending[zeros] == '0') ++zeros;
    return zeros > 0 && (zeros == pending.size() || !std::isxdigit(static_cast<unsigned char>(pending[zeros])));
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

// How reading a request part ended: complete, the client gone (or timed
// out: nothing to answer), or a status to answer before closing.
constexpr int kComplete = 0;
constexpr int kGone = -1;

// How the body of a reply is framed.
enum class Framing { length, chunked, until_close };

// One connection until it speaks HTTP/2 or ends. Time limits are deadlines
// that a watchdog checks, so that a request costs no timer operations.
class Http1Session : public std::enable_shared_from_this<Http1Session>, private RunningHandler {
public:
    Http1Session(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options)
        : socket_(std::move(socket)), watchdog_(socket_.get_executor()),
          client_watch_(asio::use_service<ClientWatch>(
              static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context)))),
          handler_(std::move(handler)), options_(options) {}

    asio::awaitable<void> run();
    // Bound to the session's task: emitted when the client leaves while a
    // handler runs, it cancels what the handler awaits.
    asio::cancellation_signal& stop_signal() { return stop_; }

private:
    // Around every handler: from the start, a ClientWatch entry; at the end,
    // no watch left on the socket.
    void handler_starts();
    void handler_ends();
    void watch_client() override;
    void check_client(unsigned generation);
    asio::awaitable<void> serve();
    asio::awaitable<void> serve_http1();
    asio::awaitable<int> read_part(Parser& parser, bool whole, std::size_t budget);
    asio::awaitable<void> reply_and_close(int status, const Request* request, Clock::time_point since);
    void build_head(const Response& res, unsigned version, bool keep_alive, Framing framing);
    asio::awaitable<bool> write_response(Response& res, unsigned version, bool keep_alive, bool head);
    asio::awaitable<bool> write_stream(Response& res, unsigned version);
    asio::awaitable<bool> write_all(std::string_view bytes);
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
    ClientWatch& client_watch_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timer_at_ = Clock::time_point::max();
    bool finished_ = false;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Handler> handler_;
    ServerOptions options_;
    std::string peer_;
    std::string head_;  // reply head, its capacity kept across requests
    std::size_t body_bytes_ = 0;  // request bodies held over the connection's life
    std::size_t parsed_ = 0;      // bytes of the current request the parser took
    asio::cancellation_signal stop_;
    bool handler_running_ = false;
    bool watching_ = false;     // a wait on the socket is out
    bool client_gone_ = false;
    unsigned watch_generation_ = 0;  // a wait of an earlier handler is stale
};

// A handler runs on while its client is there; one that takes long gets its
// socket watched (ClientWatch), and the client's leaving cancels it.
void Http1Session::handler_starts() {
    handler_running_ = true;
    client_watch_.enter(*this);
}

void Http1Session::handler_ends() {
    client_watch_.leave(*this);
    handler_running_ = false;
    ++watch_generation_;
    if (watching_) {
        watching_ = false;
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
}

void Http1Session::watch_client() {
    if (!handler_running_) return;
    watching_ = true;
    check_client(watch_generation_);
}

// Reads what the client sends meanwhile into the buffer (a pipelined request
// waits there for its turn), up to what a request head may hold; its end or a
// reset means it has gone. The first read does not wait: an end that came
// before the watch began raises no new readiness.
void Http1Session::check_client(unsigned generation) {
    for (;;) {
        if (buffer_.size() >= options_.header_limit + kReadSize) {
            watching_ = false;  // it is there and sending
            return;
        }
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(buffer_.prepare(kReadSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec || n == 0) {
            watching_ = false;
            client_gone_ = true;
            stop_.emit(asio::cancellation_type::terminal);
            return;
        }
        buffer_.commit(n);
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation](boost::system::error_code ec) {
        if (ec || generation != self->watch_generation_ || !self->watching_) return;
        self->check_client(generation);
    });
}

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
    try {
        co_await serve();
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->error("connection ended by an exception: {}", e.what());
    }
    stop_watchdog();
    beast::error_code ec;
    socket_.close(ec);
    if (body_bytes_ >= kReturnMemoryAfter) return_freed_memory_soon(socket_.get_executor());
}

asio::awaitable<void> Http1Session::serve() {
    beast::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
    auto self = shared_from_this();
    asio::co_spawn(co_await asio::this_coro::executor, watch_deadline(),
                   [](std::exception_ptr e) { log_task_failure("HTTP/1.1 watchdog", e); });

    // Read until the bytes differ from the HTTP/2 preface or all of it is there.
    deadline_in(options_.read_timeout);
    while (buffer_.size() < kPreface.size()) {
        auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kPreface.size() - buffer_.size()),
                                                         use_tuple);
        if (rec) co_return;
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
}

// Feeds what the connection holds to the parser and reads more until the
// header (or, with `whole`, the message) is complete. Body bytes go straight
// into the body; what waits unparsed (a header, a chunk line, the trailers)
// stays within the header limit (the trailers within `trailer_budget`) plus
// one read.
asio::awaitable<int> Http1Session::read_part(Parser& parser, bool whole, std::size_t trailer_budget) {
    for (;;) {
        if (buffer_.size() > 0) {
            beast::error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(buffer_.data(), ec);
            } catch (const std::length_error& e) {
                // A field beyond what Beast's header store holds.
                util::module_logger("app_lib::server")->debug("request refused by the parser: {}", e.what());
                co_return 431;
            } catch (const std::exception& e) {
                util::module_logger("app_lib::server")->debug("request refused by the parser: {}", e.what());
                co_return 400;
            }
            buffer_.consume(used);
            parsed_ += used;
            if (ec == bhttp::error::body_limit) co_return 413;
            if (ec == bhttp::error::header_limit) co_return 431;
            if (ec && ec != bhttp::error::need_more) co_return 400;
            if (whole ? parser.is_done() : parser.is_header_done()) co_return kComplete;
            if (!ec && used > 0) continue;
        }
        if (!whole && buffer_.size() > options_.header_limit) co_return 431;
        if (whole) {
            const bool trailers = at_last_chunk(buffered());
            if (trailers && buffer_.size() > trailer_budget) co_return 431;
            if (!trailers && buffer_.size() > options_.header_limit) co_return 400;
        }
        auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                                                         use_tuple);
        if (rec) co_return kGone;  // end of stream, timeout, reset: nothing to answer
        buffer_.commit(n);
    }
}

// The bytes of the fields after the first `header_fields`: the trailers, which
// Beast adds to the header's fields.
std::size_t trailer_bytes(const bhttp::request<bhttp::string_body>& msg, std::size_t header_fields) {
    std::size_t bytes = 0, index = 0;
    for (const auto& field : msg)
        if (index++ >= header_fields) bytes += field.name_string().size() + field.value().size() + 4;
    return bytes;
}

asio::awaitable<void> Http1Session::serve_http1() {
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        parser.body_limit(options_.body_limit);

        deadline_in(options_.read_timeout);
        parsed_ = 0;
        int fault = co_await read_part(parser, false, options_.header_limit);
        // Only the request log needs the time.
        const auto since = request_log_enabled() ? Clock::now() : Clock::time_point{};
        auto& msg = parser.get();
        // The request line, once read, names the request in the log record.
        Request req;
        req.method = std::string(msg.method_string());
        split_target(msg.target(), req.path, req.query);
        if (fault != kComplete) {
            if (fault != kGone) co_await reply_and_close(fault, &req, since);
            co_return;
        }
        const std::size_t header_bytes = parsed_;

        if (!framing_is_sound(msg)) {
            co_await reply_and_close(400, &req, since);
            co_return;
        }
        if (!parser.is_done()) {
            if (iequals(msg[bhttp::field::expect], "100-continue") &&
                !co_await write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                co_return;
            parser.eager(true);
            // Trailers count against the header limit.
            const std::size_t budget = options_.header_limit - std::min(header_bytes, options_.header_limit);
            const auto header_fields = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
            fault = co_await read_part(parser, true, budget);
            if (fault == kComplete && trailer_bytes(msg, header_fields) > budget) fault = 431;
            if (fault != kComplete) {
                if (fault != kGone) co_await reply_and_close(fault, &req, since);
                co_return;
            }
        }

        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg)
            req.headers.add(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(msg.body());
        body_bytes_ += req.body.size();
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
        handler_starts();
        Response res = co_await call_handler(*handler_, req);
        handler_ends();
        if (client_gone_) co_return;
        bool ok = co_await write_response(res, version, keep_alive, head);
        if (!ok) co_return;
        if (!keep_alive) {
            co_await close_gracefully();
            co_return;
        }
    }
}

void Http1Session::build_head(const Response& res, unsigned version, bool keep_alive, Framing framing) {
    using namespace std::string_view_literals;  // no strlen per piece
    std::string& out = head_;
    out.clear();
    out += version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    out += std::to_string(res.status);
    out += ' ';
    out += util::reason_phrase(res.status).value_or("");
    out += "\r\n"sv;
    for (const auto& h : res.headers) {
        if (iequals(h.name, "content-length") || iequals(h.name, "connection") ||
            iequals(h.name, "transfer-encoding") || util::has_line_break(h.name) || util::has_line_break(h.value))
            continue;
        out += h.name;
        out += ": "sv;
        out += h.value;
        out += "\r\n"sv;
    }
    if (!keep_alive && version >= 11) out += "Connection: close\r\n"sv;
    if (keep_alive && version < 11) out += "Connection: keep-alive\r\n"sv;
    if (framing == Framing::chunked) out += "Transfer-Encoding: chunked\r\n"sv;
    if (framing == Framing::length && res.status != 204 && res.status != 304 && res.status >= 200) {
        out += "Content-Length: "sv;
        out += std::to_string(res.body.size());
        out += "\r\n"sv;
    }
    out += "\r\n"sv;
}

asio::awaitable<bool> Http1Session::write_response(Response& res, unsigned version, bool keep_alive,
                                                   bool head) {
    if (res.stream && !head) co_return co_await write_stream(res, version);

    // Most replies leave in one non-blocking write, without a round through
    // the scheduler.
    const bool no_body = head || res.status == 204 || res.status == 304 || res.status < 200;
    build_head(res, version, keep_alive, res.stream ? Framing::until_close : Framing::length);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_),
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

asio::awaitable<bool> Http1Session::write_all(std::string_view bytes) {
    deadline_in(options_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

// A streamed reply (server-sent events) ends the connection. The next chunk is
// asked for only once the previous one went into the socket, so what waits
// here is one chunk. It may wait long between chunks, so a watcher reads the
// socket and cancels the wait for the next chunk as soon as the client has gone.
asio::awaitable<bool> Http1Session::write_stream(Response& res, unsigned version) {
    const bool chunked = version >= 11;
    build_head(res, version, false, chunked ? Framing::chunked : Framing::until_close);
    if (!co_await write_all(head_)) co_return false;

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
        [](std::exception_ptr e) { log_task_failure("stream watcher", e); });

    try {
        while (!watch->gone) {
            no_deadline();
            auto chunk = co_await asio::co_spawn(
                executor, res.stream->next(), asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
            if (!chunk) break;
            if (chunk->empty() || watch->gone) continue;
            deadline_in(options_.write_timeout);
            beast::error_code wec;
            std::size_t n = 0;
            if (chunked) {
                char size_line[24];
                int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk->size());
                std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                                        asio::buffer(*chunk), asio::buffer("\r\n", 2)};
                std::tie(wec, n) = co_await asio::async_write(socket_, parts, use_tuple);
            } else {
                std::tie(wec, n) = co_await asio::async_write(socket_, asio::buffer(*chunk), use_tuple);
            }
            if (wec) co_return false;
        }
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->debug("response stream ended: {}", e.what());
        co_return false;
    }
    if (chunked && !watch->gone) co_await write_all("0\r\n\r\n");
    co_return false;
}

asio::awaitable<void> Http1Session::reply_and_close(int status, const Request* request, Clock::time_point since) {
    Response res = connection_reply(status, request, since);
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
    if (!co_await write_all("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"))
        co_return;
    stop_watchdog();
    std::string received(buffered());
    H2cUpgrade upgrade{std::move(request), std::move(settings)};
    co_await run_http2(std::move(socket_), std::move(received), handler_, options_, std::move(upgrade));
}

}  // namespace

void start_connection(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options) {
    auto executor = socket.get_executor();
    auto session = std::make_shared<Http1Session>(std::move(socket), std::move(handler), options);
    // The completion holds the session, and with it the signal its slot is in.
    asio::co_spawn(executor, session->run(),
                   asio::bind_cancellation_slot(session->stop_signal().slot(), [session](std::exception_ptr e) {
                       log_task_failure("connection", e);
                   }));
}

}  // namespace korvi::http::detail
