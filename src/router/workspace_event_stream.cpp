#include "router/workspace_event_stream.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace korvi::router::workspace_router {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Received = db::BroadcastReceiver::Received;

// An EventSource skips a line that starts with a colon, so this sends bytes without raising an
// event.
constexpr std::string_view kKeepAliveComment = ":\n\n";

// One event: a "data: " line per line of the text (CR, LF and CRLF all end a
// line, as browsers read them), then an empty line.
std::string sse_event(std::string_view text) {
    std::string out;
    // Eight is the six characters of "data: " plus two line feeds: exact for a text of one line.
    out.reserve(text.size() + 8);
    std::size_t start = 0;
    for (;;) {
        // npos is the largest size, so the minimum is right when one or both characters are
        // missing. For "a\r\nb" the first end is 1 and the next start is 3, which gives "data:
        // a\ndata: b\n\n".
        std::size_t end = std::min(text.find('\r', start), text.find('\n', start));
        out += "data: ";
        out.append(text.substr(start, end - start));
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    out += '\n';
    return out;
}

// The id has to be valid UTF-8; stream_workspace_events checks that before a stream is made.
std::string initial_message(std::string_view workspace_id) {
    json::Writer w;
    w.begin_object()
        .field("message", "connected")
        .field("type", "initial")
        .field("workspace_id", workspace_id)
        .end_object();
    return std::move(w).take();
}

class WorkspaceEventStream final : public http::BodyStream {
public:
    WorkspaceEventStream(db::BroadcastReceiver receiver, std::string workspace_id, std::chrono::milliseconds keep_alive,
                         service::event_streams::StreamSlot slot)
        : receiver_(std::move(receiver)), workspace_id_(std::move(workspace_id)), keep_alive_(keep_alive),
          slot_(std::move(slot)) {}

    // A text is the next chunk to send; an empty optional ends the body.
    asio::awaitable<std::optional<std::string>> next() override {
        if (!started_) {
            started_ = true;
            // The first deadline is set here and not in the constructor, so time spent before the
            // first pull does not count.
            restart_keep_alive();
            co_return sse_event(initial_message(workspace_id_));
        }
        for (;;) {
            std::optional<Received> got;
            try {
                // Resumes on this coroutine's executor: the connection's loop.
                got = co_await receiver_.receive_until(deadline_);
            } catch (const boost::system::system_error& e) {
                // A cancelled wait is a normal end of the stream; other errors go on to the
                // caller.
                if (e.code() == asio::error::operation_aborted) co_return std::nullopt;  // the client left
                throw;
            }
            // No value means that the deadline passed with nothing to forward.
            if (!got) {
                restart_keep_alive();
                co_return std::string(kKeepAliveComment);
            }
            if (std::holds_alternative<db::BroadcastReceiver::Closed>(*got)) co_return std::nullopt;
            // Lost notices are not told to the client.
            if (std::holds_alternative<db::BroadcastReceiver::Lagged>(*got)) continue;
            const auto& text = std::get<std::string>(*got);
            // A dropped text is no event: the keep-alive runs on.
            if (!filter_workspace_event(text, workspace_id_)) continue;
            restart_keep_alive();
            co_return sse_event(text);
        }
    }

private:
    // Called when something is sent. With 15 seconds, an event at 0 and a foreign notice at 10,
    // the comment is still due at 15; restarting on the foreign notice would move it to 25.
    void restart_keep_alive() { deadline_ = Clock::now() + keep_alive_; }

    db::BroadcastReceiver receiver_;
    const std::string workspace_id_;
    const std::chrono::milliseconds keep_alive_;
    Clock::time_point deadline_{};
    bool started_ = false;
    service::event_streams::StreamSlot slot_;
};

}  // namespace

bool filter_workspace_event(std::string_view text, std::string_view workspace_id) {
    auto value = json::Value::parse(text);
    if (!value) return false;
    const json::Value* id = value->find("workspace_id");
    const std::string* id_text = id ? id->as_string() : nullptr;
    // The null test comes first because the later ones read the text. A notice for "w1" is dropped
    // by the stream of "w2" and passes on "w1" and "all"; an id that is a number counts as none
    // and passes everywhere.
    return !id_text || id_text->empty() || *id_text == workspace_id || workspace_id == "all";
}

http::Response event_stream_reply(db::BroadcastReceiver receiver, std::string workspace_id,
                                  std::chrono::milliseconds keep_alive, service::event_streams::StreamSlot slot) {
    http::Response res;
    res.headers.set("content-type", "text/event-stream");
    res.headers.set("cache-control", "no-cache");
    res.stream = std::make_shared<WorkspaceEventStream>(std::move(receiver), std::move(workspace_id), keep_alive,
                                                        std::move(slot));
    return res;
}

Reply stream_workspace_events(const db::AppState& state, http::Request& req, std::string& workspace_id) {
    // The path value goes into a JSON text: it must be text.
    if (!json::valid_utf8(workspace_id))
        co_return http::Response::text("Invalid URL: the path parameter is not valid UTF-8", 400);
    // The socket's peer, never a forwarding header: a client cannot name itself.
    std::string refusal;
    service::event_streams::StreamSlot slot = service::event_streams::open_stream(req.peer_address, refusal);
    if (!slot) {
        http::Response busy = http::Response::text(std::move(refusal), 503);
        busy.headers.set("retry-after", std::to_string(kStreamRetryAfterSeconds));
        co_return busy;
    }
    // Subscribed first: a notice published while the reply is built still arrives.
    db::BroadcastReceiver receiver = state.workspace_events.subscribe();
    co_return event_stream_reply(std::move(receiver), std::move(workspace_id), kKeepAliveInterval, std::move(slot));
}

}  // namespace korvi::router::workspace_router
