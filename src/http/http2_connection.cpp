// The cleartext HTTP/2 session over libnghttp2: prior knowledge and the
// continuation of an "Upgrade: h2c" request.
#include "http/connection.hpp"

#include "http/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace korvi::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Each open stream may buffer a request body up to the body limit.
constexpr std::uint32_t kMaxConcurrentStreams = 128;

struct Stream {
    std::int32_t id = 0;
    Request request;
    std::size_t header_bytes = 0;
    bool header_too_large = false;
    bool body_too_large = false;
    bool answered = false;
    bool closed = false;

    // Reply bytes waiting for the data source callback.
    std::string out;
    std::size_t out_offset = 0;
    bool out_done = false;
    asio::cancellation_signal cancel;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    Http2Session(tcp::socket socket, std::shared_ptr<const Handler> handler, ServerOptions options)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), handler_(std::move(handler)),
          options_(options) {}

    ~Http2Session() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string received, std::optional<H2cUpgrade> upgrade);

private:
    bool init();
    asio::awaitable<void> flush();
    // Flushes in a task of its own: the stream's cancellation (when the client
    // resets it) must not abort a write that carries other streams' frames.
    void kick();
    asio::awaitable<void> watchdog();
    void shut_down();
    void answer(const std::shared_ptr<Stream>& stream, Response res);
    void dispatch(const std::shared_ptr<Stream>& stream);
    asio::awaitable<void> pump(std::shared_ptr<Stream> stream, std::shared_ptr<BodyStream> body);
    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* self);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                             void* self);

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<const Handler> handler_;
    ServerOptions options_;
    std::string peer_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::string pending_;  // frames being written, its capacity kept
    bool writing_ = false;
    bool dead_ = false;
    Clock::time_point last_read_ = Clock::now();
    Clock::time_point write_started_{};
};

bool Http2Session::init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.header_limit)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
}

asio::awaitable<void> Http2Session::run(std::string received, std::optional<H2cUpgrade> upgrade) {
    boost::system::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
    if (!init()) co_return;

    if (upgrade) {
        const bool head = upgrade->request.method == "HEAD";
        auto& payload = upgrade->settings_payload;
        if (nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                     payload.size(), head ? 1 : 0, nullptr) != 0)
            co_return;
        // upgrade2 ignores its user-data argument: attach stream 1 here.
        auto stream = std::make_shared<Stream>();
        stream->id = 1;
        stream->request = std::move(upgrade->request);
        streams_[1] = stream;
        nghttp2_session_set_stream_user_data(session_, 1, stream.get());
        dispatch(stream);
    }

    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->watchdog(); }, asio::detached);

    if (!received.empty() &&
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received.data()),
                                 received.size()) < 0) {
        shut_down();
        co_return;
    }
    co_await flush();

    std::array<std::uint8_t, 16384> buf;
    while (!dead_) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
        if (rec || dead_) break;
        last_read_ = Clock::now();
        if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
        co_await flush();
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    co_await flush();
    shut_down();
}

void Http2Session::shut_down() {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->cancel.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
}

// One writer at a time; a call while a write is running returns at once and
// the running writer picks the new frames up.
asio::awaitable<void> Http2Session::flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    auto self = shared_from_this();
    std::string& pending = pending_;
    for (;;) {
        pending.clear();
        while (pending.size() < 65536) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                writing_ = false;
                shut_down();
                co_return;
            }
            if (n == 0) break;
            pending.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (pending.empty() || dead_) break;
        write_started_ = Clock::now();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), use_tuple);
        write_started_ = {};
        if (ec) {
            writing_ = false;
            shut_down();
            co_return;
        }
    }
    writing_ = false;
    if (!dead_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        shut_down();
}

void Http2Session::kick() {
    if (writing_ || dead_) return;
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->flush(); }, asio::detached);
}

// Closes a connection that is idle without open streams, or whose client stops
// reading our writes.
asio::awaitable<void> Http2Session::watchdog() {
    auto self = shared_from_this();
    auto tick = std::min(options_.read_timeout, options_.write_timeout) / 4;
    tick = std::clamp<std::chrono::milliseconds>(tick, std::chrono::milliseconds(10),
                                                 std::chrono::milliseconds(1000));
    while (!dead_) {
        timer_.expires_after(tick);
        co_await timer_.async_wait(use_tuple);
        if (dead_) break;
        auto now = Clock::now();
        bool idle = streams_.empty() && now - last_read_ > options_.read_timeout;
        bool stuck = write_started_ != Clock::time_point{} && now - write_started_ > options_.write_timeout;
        if (idle || stuck) shut_down();
    }
}

void Http2Session::dispatch(const std::shared_ptr<Stream>& stream) {
    stream->answered = true;
    auto self = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(),
        [self, stream]() -> asio::awaitable<void> {
            Response res = co_await call_handler(*self->handler_, stream->request);
            if (stream->closed || self->dead_) co_return;
            self->answer(stream, std::move(res));
            co_await self->flush();
        },
        asio::detached);
}

void Http2Session::answer(const std::shared_ptr<Stream>& stream, Response res) {
    stream->answered = true;
    const bool head = stream->request.method == "HEAD";
    const bool no_body = head || res.status == 204 || res.status == 304;

    // nghttp2 copies names and values at submission; only names that are not
    // lower case yet need a buffer of their own.
    const std::string status = std::to_string(res.status);
    const std::string length = std::to_string(res.body.size());
    std::vector<std::string> lowered;
    std::vector<nghttp2_nv> nva;
    nva.reserve(res.headers.size() + 2);
    auto make_nv = [](std::string_view n, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(make_nv(":status", status));
    auto has_upper = [](std::string_view n) {
        return std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    // Sized up front: views into its strings must not move.
    lowered.reserve(std::count_if(res.headers.begin(), res.headers.end(),
                                  [&](const Header& h) { return has_upper(h.name); }));
    for (const auto& h : res.headers) {
        std::string_view name = h.name;
        if (has_upper(name)) {
            std::string& low = lowered.emplace_back(name);
            for (auto& c : low)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            name = low;
        }
        // Connection-specific fields are not allowed in HTTP/2.
        if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
            name == "upgrade" || name == "proxy-connection" || name == "content-length")
            continue;
        nva.push_back(make_nv(name, h.value));
    }
    if (!res.stream && !(res.status == 204 || res.status == 304)) nva.push_back(make_nv("content-length", length));

    if (no_body || (!res.stream && res.body.empty())) {
        nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), nullptr);
        return;
    }
    nghttp2_data_provider provider;
    provider.source.ptr = stream.get();
    provider.read_callback = read_body;
    if (res.stream) {
        nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), pump(stream, std::move(res.stream)),
                       asio::bind_cancellation_slot(stream->cancel.slot(), asio::detached));
        return;
    }
    stream->out = std::move(res.body);
    stream->out_done = true;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
}

asio::awaitable<void> Http2Session::pump(std::shared_ptr<Stream> stream, std::shared_ptr<BodyStream> body) {
    auto self = shared_from_this();
    try {
        while (auto chunk = co_await body->next()) {
            if (stream->closed || dead_) co_return;
            stream->out += *chunk;
            nghttp2_session_resume_data(session_, stream->id);
            kick();
        }
    } catch (const std::exception& e) {
        module_logger("app_lib::server")->debug("response stream ended: {}", e.what());
        if (stream->closed || dead_) co_return;
    }
    if (stream->closed || dead_) co_return;
    stream->out_done = true;
    nghttp2_session_resume_data(session_, stream->id);
    kick();
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t left = stream->out.size() - stream->out_offset;
    std::size_t n = std::min(length, left);
    if (n > 0) std::memcpy(buf, stream->out.data() + stream->out_offset, n);
    stream->out_offset += n;
    if (stream->out_offset == stream->out.size()) {
        stream->out.clear();
        stream->out_offset = 0;
        if (stream->out_done) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.peer_address = self->peer_;
    self->streams_[stream->id] = stream;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > self->options_.header_limit) {
        stream->header_too_large = true;
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = stream->request;
    if (n == ":method") req.method = std::string(v);
    else if (n == ":path") split_target(v, req.path, req.query);
    else if (n == ":authority") req.headers.add("host", std::string(v));
    else if (!n.empty() && n.front() != ':') req.headers.add(std::string(n), std::string(v));
    return 0;
}

int Http2Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    auto stream = self->find(stream_id);
    if (!stream || stream->answered) return 0;
    auto& body = stream->request.body;
    if (body.size() + len > self->options_.body_limit) {
        stream->body_too_large = true;
        body.clear();
        body.shrink_to_fit();
        self->answer(stream, Response::text("Failed to buffer the request body: length limit exceeded", 413));
        return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream || stream->answered) return 0;
    if (stream->header_too_large) {
        self->answer(stream, Response::empty(431));
        return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->dispatch(stream);
    return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    it->second->cancel.emit(asio::cancellation_type::terminal);
    self->streams_.erase(it);
    return 0;
}

}  // namespace

asio::awaitable<void> run_http2(tcp::socket socket, std::string received,
                                std::shared_ptr<const Handler> handler, ServerOptions options,
                                std::optional<H2cUpgrade> upgrade) {
    auto session = std::make_shared<Http2Session>(std::move(socket), std::move(handler), options);
    co_await session->run(std::move(received), std::move(upgrade));
}

}  // namespace korvi::http::detail
