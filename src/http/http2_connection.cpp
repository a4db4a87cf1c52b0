// The cleartext HTTP/2 session over libnghttp2: prior knowledge and the
// continuation of an "Upgrade: h2c" request. Every stream keeps the HTTP/1.1
// time rules: its request arrives whole within the read timeout of its
// opening, and reply bytes that exist make progress within the write timeout.
#include "http/connection.hpp"

#include "utils/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

namespace korvi::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Open streams (nghttp2 refuses more) and running handlers (we refuse more):
// a stream reset by its client still counts while its handler winds down.
constexpr std::uint32_t kMaxConcurrentStreams = 128;

struct Stream {
    std::int32_t id = 0;
    Request request;
    Clock::time_point opened = Clock::now();
    std::size_t header_bytes = 0;
    bool header_too_large = false;
    bool request_done = false;  // the client ended its side
    bool answered = false;      // a reply was submitted
    bool queued = false;        // its handler counts as running, starts next
    bool closed = false;

    // Reply bytes waiting for the data source callback.
    std::string out;
    std::size_t out_offset = 0;
    bool out_done = false;
    bool streamed = false;
    Clock::time_point progress{};  // reply bytes last went out
    std::optional<asio::steady_timer> room;  // a paused producer waits here
    asio::cancellation_signal handler_cancel;
    asio::cancellation_signal pump_cancel;
    std::shared_ptr<const void> hold;  // the reply's, until the stream closes

    std::size_t unsent() const { return out.size() - out_offset; }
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
    asio::awaitable<void> serve(std::string received, std::optional<H2cUpgrade> upgrade);
    asio::awaitable<void> flush();
    // Flushes in a task of its own: the stream's cancellation (when the client
    // resets it) must not abort a write that carries other streams' frames.
    void kick();
    asio::awaitable<void> watchdog();
    void enforce_deadlines(Clock::time_point now);
    void shut_down();
    void reset(const Stream& stream, std::uint32_t error_code);
    void answer(const std::shared_ptr<Stream>& stream, Response res);
    void dispatch(const std::shared_ptr<Stream>& stream);
    void start_handlers();
    void start_handler(const std::shared_ptr<Stream>& stream);
    // Takes bytes from the client; false when the session must end.
    bool receive(const std::uint8_t* data, std::size_t size);
    asio::awaitable<void> pump(std::shared_ptr<Stream> stream, std::shared_ptr<BodyStream> body);
    bool has_room(const Stream& stream) const {
        return stream.unsent() < kStreamBufferLimit && streamed_unsent_ < kConnectionStreamBufferLimit;
    }
    void wake_producers();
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
    std::vector<std::shared_ptr<Stream>> ready_;  // requests whose handlers start next
    std::string pending_;  // frames being written, its capacity kept
    bool writing_ = false;
    bool dead_ = false;
    bool closing_ = false;  // GOAWAY submitted
    Clock::time_point no_stream_since_ = Clock::now();
    Clock::time_point write_started_{};
    std::uint32_t running_ = 0;         // handlers at work
    std::size_t streamed_unsent_ = 0;   // streamed reply bytes not yet taken
    std::size_t producers_waiting_ = 0;
    std::size_t bytes_held_ = 0;        // everything buffered over the session's life
};

// nghttp2 is C: nothing may be thrown through it. A failing callback ends the
// session, logged once.
template <class Body>
int guarded(const char* callback, const Body& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->error("HTTP/2 {} failed: {}", callback, e.what());
    } catch (...) {
        util::module_logger("app_lib::server")->error("HTTP/2 {} failed", callback);
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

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
    try {
        co_await serve(std::move(received), std::move(upgrade));
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->error("HTTP/2 connection ended by an exception: {}", e.what());
    }
    shut_down();
    if (bytes_held_ >= kReturnMemoryAfter) return_freed_memory_soon(socket_.get_executor());
}

asio::awaitable<void> Http2Session::serve(std::string received, std::optional<H2cUpgrade> upgrade) {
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
        stream->request_done = true;
        streams_[1] = stream;
        nghttp2_session_set_stream_user_data(session_, 1, stream.get());
        dispatch(stream);
        start_handlers();
    }

    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), [self]() { return self->watchdog(); },
                   [](std::exception_ptr e) { log_task_failure("HTTP/2 watchdog", e); });

    if (!receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) co_return;
    co_await flush();

    std::array<std::uint8_t, 16384> buf;
    while (!dead_) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
        if (rec || dead_) break;
        if (!receive(buf.data(), n)) break;
        co_await flush();
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    co_await flush();
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && nghttp2_session_mem_recv(session_, data, size) < 0) return false;
    start_handlers();
    return true;
}

void Http2Session::shut_down() {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->handler_cancel.emit(asio::cancellation_type::terminal);
        stream->pump_cancel.emit(asio::cancellation_type::terminal);
        if (stream->room) stream->room->cancel();
    }
    streams_.clear();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
}

void Http2Session::reset(const Stream& stream, std::uint32_t error_code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    kick();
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
        if (producers_waiting_ > 0) wake_producers();
        if (pending.empty() || dead_) break;
        write_started_ = Clock::now();
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending), use_tuple);
        write_started_ = {};
        // The connection may have been shut down while the write ran: its
        // streams are gone, and the session must not be asked for more.
        if (ec || dead_) {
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
    asio::co_spawn(socket_.get_executor(), [self]() { return self->flush(); },
                   [](std::exception_ptr e) { log_task_failure("HTTP/2 write", e); });
}

// Closes a connection whose client stops reading our writes, or that has had
// no stream for the read timeout (whatever else it sends, PINGs included);
// resets the streams that overrun their deadlines.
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
        if (write_started_ != Clock::time_point{} && now - write_started_ > options_.write_timeout) {
            shut_down();
            break;
        }
        if (!streams_.empty()) {
            enforce_deadlines(now);
        } else if (now - no_stream_since_ > options_.read_timeout) {
            // A GOAWAY first; a client that does not take it within a tick is cut off.
            if (closing_) {
                shut_down();
                break;
            }
            closing_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            kick();
        }
    }
}

void Http2Session::enforce_deadlines(Clock::time_point now) {
    std::vector<std::int32_t> overdue;
    for (const auto& [id, stream] : streams_) {
        // The handler's own time is not limited: its request is whole.
        bool request_late = !stream->request_done && now - stream->opened > options_.read_timeout;
        bool reply_stuck = stream->unsent() > 0 && now - stream->progress > options_.write_timeout;
        if (request_late || reply_stuck) overdue.push_back(id);
    }
    for (auto id : overdue) reset(*streams_[id], NGHTTP2_CANCEL);
}

// The handler starts once the bytes at hand are parsed (start_handlers), so
// that a RST_STREAM right behind the request stops it before it runs.
void Http2Session::dispatch(const std::shared_ptr<Stream>& stream) {
    stream->request_done = true;
    if (running_ >= kMaxConcurrentStreams) {
        reset(*stream, NGHTTP2_REFUSED_STREAM);
        return;
    }
    ++running_;
    stream->queued = true;
    ready_.push_back(stream);
}

void Http2Session::start_handlers() {
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& stream : ready) {
        if (!stream->queued) continue;  // reset meanwhile: released its count
        stream->queued = false;
        if (dead_) {
            --running_;
            continue;
        }
        start_handler(stream);
    }
}

void Http2Session::start_handler(const std::shared_ptr<Stream>& stream) {
    auto self = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(),
        [self, stream]() -> asio::awaitable<void> {
            struct Finished {
                Http2Session& session;
                ~Finished() { --session.running_; }
            } finished{*self};
            Response res = co_await call_handler(*self->handler_, stream->request);
            // A reset from here on (the flush below can close the stream) has
            // nothing left to stop; Asio would throw it at the task's end.
            co_await asio::this_coro::throw_if_cancelled(false);
            if (stream->closed || self->dead_) co_return;
            self->answer(stream, std::move(res));
            self->kick();
        },
        // A reset of the stream cancels the handler.
        asio::bind_cancellation_slot(stream->handler_cancel.slot(),
                                     [](std::exception_ptr e) { log_task_failure("HTTP/2 handler", e); }));
}

void Http2Session::answer(const std::shared_ptr<Stream>& stream, Response res) {
    stream->answered = true;
    stream->hold = std::move(res.hold);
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
    stream->progress = Clock::now();
    if (res.stream) {
        stream->streamed = true;
        stream->room.emplace(socket_.get_executor());
        nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
        asio::co_spawn(socket_.get_executor(), pump(stream, std::move(res.stream)),
                       asio::bind_cancellation_slot(stream->pump_cancel.slot(), [](std::exception_ptr e) {
                           log_task_failure("HTTP/2 reply stream", e);
                       }));
        return;
    }
    bytes_held_ += res.body.size();
    stream->out = std::move(res.body);
    stream->out_done = true;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
}

// Moves a streamed reply's chunks to its stream, pausing while the client has
// not taken enough of what is there.
asio::awaitable<void> Http2Session::pump(std::shared_ptr<Stream> stream, std::shared_ptr<BodyStream> body) {
    auto self = shared_from_this();
    // A reset cancels the wait at hand; the checks of `closed` end the loop.
    // (Left on, Asio would throw a cancellation that comes after the last
    // wait out of the task's own end.)
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        for (;;) {
            while (!has_room(*stream)) {
                stream->room->expires_at(Clock::time_point::max());
                ++producers_waiting_;
                co_await stream->room->async_wait(use_tuple);
                --producers_waiting_;
                if (stream->closed || dead_) co_return;
            }
            auto chunk = co_await body->next();
            if (stream->closed || dead_) co_return;
            if (!chunk) break;
            if (chunk->empty()) continue;
            auto& out = stream->out;
            // Drop what was sent once it outweighs what waits.
            if (stream->out_offset >= stream->unsent()) {
                out.erase(0, stream->out_offset);
                stream->out_offset = 0;
            }
            if (stream->unsent() == 0) stream->progress = Clock::now();
            out += *chunk;
            streamed_unsent_ += chunk->size();
            bytes_held_ += chunk->size();
            nghttp2_session_resume_data(session_, stream->id);
            kick();
        }
    } catch (const std::exception& e) {
        util::module_logger("app_lib::server")->debug("response stream ended: {}", e.what());
        if (stream->closed || dead_) co_return;
    }
    if (stream->closed || dead_) co_return;
    stream->out_done = true;
    nghttp2_session_resume_data(session_, stream->id);
    kick();
}

void Http2Session::wake_producers() {
    for (auto& [id, stream] : streams_)
        if (stream->room && has_room(*stream)) stream->room->cancel();
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void* p) {
    auto* self = static_cast<Http2Session*>(p);
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, stream->unsent());
    if (n > 0) {
        std::memcpy(buf, stream->out.data() + stream->out_offset, n);
        stream->out_offset += n;
        stream->progress = Clock::now();
        if (stream->streamed) self->streamed_unsent_ -= n;
    }
    if (stream->unsent() == 0) {
        stream->out.clear();
        stream->out_offset = 0;
        if (stream->out_done) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    return guarded("on_begin_headers", [&] {
        auto* self = static_cast<Http2Session*>(p);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>();
        stream->id = frame->hd.stream_id;
        stream->request.peer_address = self->peer_;
        self->streams_[stream->id] = stream;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        return 0;
    });
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* p) {
    return guarded("on_header", [&] {
        auto* self = static_cast<Http2Session*>(p);
        auto stream = self->find(frame->hd.stream_id);
        if (!stream || stream->answered || stream->header_too_large) return 0;
        // Trailers count against the same limit as the header block.
        stream->header_bytes += namelen + valuelen + 32;
        if (stream->header_bytes > self->options_.header_limit) {
            stream->header_too_large = true;
            return 0;
        }
        self->bytes_held_ += namelen + valuelen;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        auto& req = stream->request;
        if (n == ":method") req.method = std::string(v);
        else if (n == ":path") split_target(v, req.path, req.query);
        else if (n == ":authority") req.headers.add("host", std::string(v));
        else if (!n.empty() && n.front() != ':') req.headers.add(std::string(n), std::string(v));
        return 0;
    });
}

int Http2Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* p) {
    return guarded("on_data_chunk", [&] {
        auto* self = static_cast<Http2Session*>(p);
        auto stream = self->find(stream_id);
        if (!stream || stream->answered) return 0;
        auto& body = stream->request.body;
        if (body.size() + len > self->options_.body_limit) {
            body.clear();
            body.shrink_to_fit();
            self->answer(stream, connection_reply(413, &stream->request, stream->opened));
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), len);
        self->bytes_held_ += len;
        return 0;
    });
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    return guarded("on_frame_recv", [&] {
        auto* self = static_cast<Http2Session*>(p);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto stream = self->find(frame->hd.stream_id);
        if (!stream) return 0;
        const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (ended) stream->request_done = true;
        if (stream->answered) return 0;
        if (stream->header_too_large) {
            const Request* read = stream->request.method.empty() ? nullptr : &stream->request;
            self->answer(stream, connection_reply(431, read, stream->opened));
            return 0;
        }
        if (ended) self->dispatch(stream);
        return 0;
    });
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* p) {
    return guarded("on_stream_close", [&] {
        auto* self = static_cast<Http2Session*>(p);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end()) return 0;
        Stream& stream = *it->second;
        stream.closed = true;
        if (stream.queued) {
            stream.queued = false;
            --self->running_;
        }
        if (stream.streamed) self->streamed_unsent_ -= stream.unsent();
        stream.handler_cancel.emit(asio::cancellation_type::terminal);
        stream.pump_cancel.emit(asio::cancellation_type::terminal);
        if (stream.room) stream.room->cancel();
        self->streams_.erase(it);
        if (self->streams_.empty()) self->no_stream_since_ = Clock::now();
        return 0;
    });
}

}  // namespace

asio::awaitable<void> run_http2(tcp::socket socket, std::string received,
                                std::shared_ptr<const Handler> handler, ServerOptions options,
                                std::optional<H2cUpgrade> upgrade) {
    auto session = std::make_shared<Http2Session>(std::move(socket), std::move(handler), options);
    co_await session->run(std::move(received), std::move(upgrade));
}

}  // namespace korvi::http::detail
