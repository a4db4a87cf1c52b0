#pragma once

#include "http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::test {

// A raw loopback socket for what a well-behaved client never sends.
class RawClient {
public:
    explicit RawClient(unsigned short port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    // Sends everything (false when the server closed first).
    bool send(std::string_view bytes);
    // What arrives within `timeout`, at most `max` bytes; empty on close.
    std::string read_some(std::chrono::milliseconds timeout, std::size_t max = 65536);
    // Everything until the server closes (or 5 s pass: then `closed` is false).
    std::string read_to_close(bool& closed);

private:
    int fd_ = -1;
};

// HTTP/2 frames built by hand (HPACK through nghttp2's codec) over a raw
// socket, for the clients a library would never let one be: half-open
// streams, zero windows, resets right behind the request.
class H2Client {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Frame {
        std::uint8_t type = 0;
        std::uint8_t flags = 0;
        std::int32_t stream = 0;
        std::string payload;
    };
    struct Reply {
        int status = 0;
        http::Headers headers;
        std::string body;
        bool ended = false;                  // END_STREAM seen
        std::optional<std::uint32_t> reset;  // RST_STREAM code
    };
    enum : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7, WINDOW_UPDATE = 8,
                         CONTINUATION = 9 };
    enum : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

    // Sends the preface and a SETTINGS frame with `settings` (id, value).
    // With `auto_window`, received DATA is given back at once in WINDOW_UPDATEs.
    explicit H2Client(unsigned short port, std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {},
                      bool auto_window = true);
    ~H2Client();

    static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);
    // A request's HEADERS frame (and CONTINUATIONs for a large block):
    // :method, :path, :scheme, :authority, then `extra`.
    std::string request_frame(std::int32_t stream, std::string_view method, std::string_view path,
                              bool end_stream, const Fields& extra = {});
    static std::string rst_frame(std::int32_t stream, std::uint32_t code);
    static std::string window_frame(std::int32_t stream, std::uint32_t increment);

    bool send(std::string_view bytes) { return raw_.send(bytes); }
    // DATA for `stream`, waiting for window updates as needed (false once the
    // stream or the connection ends first).
    bool send_body(std::int32_t stream, std::string_view body, bool end_stream);

    // The next frame within `timeout`; nothing once the connection closed (then
    // closed() holds) or the time ran out. SETTINGS are acknowledged and
    // replies recorded on the way.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout);
    // Reads until `stream` ended or was reset, the connection closed or the
    // time ran out.
    const Reply& reply(std::int32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the connection closes; false when `timeout` passed first.
    bool wait_closed(std::chrono::milliseconds timeout);
    const Reply& seen(std::int32_t stream) { return replies_[stream]; }
    bool closed() const { return closed_; }
    bool goaway() const { return goaway_; }

private:
    void record(const Frame& f);

    RawClient raw_;
    struct Hpack;
    Hpack* hpack_;
    bool auto_window_;
    bool closed_ = false;
    bool goaway_ = false;
    std::string in_;
    std::int64_t conn_window_ = 65535;
    std::int64_t initial_window_ = 65535;
    std::map<std::int32_t, std::int64_t> stream_windows_;
    std::map<std::int32_t, Reply> replies_;
};

// The resident memory of a process in KiB (from /proc), 0 when unknown.
long rss_kib(int pid);

}  // namespace korvi::test
