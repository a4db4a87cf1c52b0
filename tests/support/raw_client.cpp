/*
 * Talks to a local server over a bare TCP socket, and on top of that speaks enough HTTP/2 for a
 * test to send and see single frames. The frame builders return bytes for the caller to send,
 * while next_frame() reads one frame and passes it to record(), which updates windows and replies
 * and answers SETTINGS and PING. send_body(), reply() and wait_closed() make progress by calling
 * next_frame(), so nothing is received between calls.
 */
#include "support/raw_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace korvi::test {

RawClient::RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect to 127.0.0.1 failed");
    // Frames leave as they are sent, not when the last one was acknowledged.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A short write loops for the rest. MSG_NOSIGNAL turns a closed peer into a false return
        // instead of a SIGPIPE that would kill the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawClient::read_some(std::chrono::milliseconds timeout, std::size_t max) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout, a closed connection and an error all come back as an empty string.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string out(max, '\0');
    ssize_t n = ::recv(fd_, out.data(), max, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string RawClient::read_to_close(bool& closed) {
    std::string out;
    char buf[16384];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            closed = false;
            return out;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        closed = n == 0 || errno == ECONNRESET;
        return out;
    }
}

// The HPACK tables live as long as the connection and change with the header blocks, so each
// direction keeps one coder for all its blocks. Request frames therefore have to go out in the
// order they were built, with none left out.
struct H2Client::Hpack {
    nghttp2_hd_deflater* deflater = nullptr;
    nghttp2_hd_inflater* inflater = nullptr;
    Hpack() {
        nghttp2_hd_deflate_new(&deflater, 4096);
        nghttp2_hd_inflate_new(&inflater);
    }
    ~Hpack() {
        nghttp2_hd_deflate_del(deflater);
        nghttp2_hd_inflate_del(inflater);
    }
};

namespace {

void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Needs at least four bytes. The step through uint8_t keeps a char such as 0xff from being
// sign-extended over the higher bytes.
std::uint32_t get32(std::string_view in) {
    return (std::uint32_t(std::uint8_t(in[0])) << 24) | (std::uint32_t(std::uint8_t(in[1])) << 16) |
           (std::uint32_t(std::uint8_t(in[2])) << 8) | std::uint32_t(std::uint8_t(in[3]));
}

}  // namespace

H2Client::H2Client(unsigned short port, std::vector<std::pair<std::uint16_t, std::uint32_t>> settings,
                   bool auto_window)
    : raw_(port), hpack_(new Hpack), auto_window_(auto_window) {
    std::string payload;
    // Each entry takes six bytes, a 16-bit id and a 32-bit value: id 4 with 1048576 becomes 00 04
    // 00 10 00 00.
    for (auto [id, value] : settings) {
        payload += static_cast<char>(id >> 8);
        payload += static_cast<char>(id);
        put32(payload, value);
        if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) initial_window_ = value;
    }
    // The preface has to be the first bytes on the connection, with a SETTINGS frame right behind
    // it, even an empty one.
    send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, payload));
}

H2Client::~H2Client() { delete hpack_; }

// Nine header bytes come first: a 24-bit length, type, flags and the stream id. A 16384-byte
// payload starts 00 40 00. The payload size is not held against a frame limit, so callers split.
std::string H2Client::frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    std::string out;
    out += static_cast<char>(payload.size() >> 16);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    put32(out, static_cast<std::uint32_t>(stream));
    out += payload;
    return out;
}

std::string H2Client::request_frame(std::int32_t stream, std::string_view method, std::string_view path,
                                    bool end_stream, const Fields& extra) {
    // HTTP/2 wants the pseudo-header fields before all others, so extra goes at the end.
    Fields fields = {{":method", std::string(method)},
                     {":path", std::string(path)},
                     {":scheme", "http"},
                     {":authority", "127.0.0.1"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string block(nghttp2_hd_deflate_bound(hpack_->deflater, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(hpack_->deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                      nva.data(), nva.size());
    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    stream_windows_.emplace(stream, initial_window_);
    // Blocks beyond the default frame size go on in CONTINUATION frames.
    constexpr std::size_t kFrameSize = 16384;
    std::string_view rest = block;
    std::string out;
    std::uint8_t type = HEADERS;
    std::uint8_t flags = end_stream ? END_STREAM : 0;
    // A 40000-byte block becomes HEADERS with 16384 bytes, CONTINUATION with 16384 and
    // CONTINUATION with 7232. END_HEADERS sits on the last piece only, END_STREAM on the HEADERS
    // frame only, and no other frame may be sent in between.
    do {
        auto piece = rest.substr(0, kFrameSize);
        rest.remove_prefix(piece.size());
        out += frame(type, flags | (rest.empty() ? END_HEADERS : 0), stream, piece);
        type = CONTINUATION;
        flags = 0;
    } while (!rest.empty());
    return out;
}

std::string H2Client::rst_frame(std::int32_t stream, std::uint32_t code) {
    std::string payload;
    put32(payload, code);
    return frame(RST_STREAM, 0, stream, payload);
}

std::string H2Client::window_frame(std::int32_t stream, std::uint32_t increment) {
    std::string payload;
    put32(payload, increment);
    return frame(WINDOW_UPDATE, 0, stream, payload);
}

bool H2Client::send_body(std::int32_t stream, std::string_view body, bool end_stream) {
    do {
        auto& window = stream_windows_[stream];
        // A piece may exceed neither window nor the 16384-byte default frame size: with 65535 in
        // both windows, 40000 bytes go as 16384, 16384 and 7232.
        std::int64_t room = std::min<std::int64_t>({conn_window_, window, std::int64_t{16384}});
        if (room <= 0) {
            // With no room left only the server can open the window, so frames are read until it
            // does. Once it has ended or reset the stream, or closed the connection, waiting is
            // given up. The five seconds count per frame, not for the whole body.
            const Reply& r = replies_[stream];
            if (closed_ || r.reset || r.ended) return false;
            if (!next_frame(std::chrono::seconds(5))) return false;
            continue;
        }
        std::size_t n = std::min<std::size_t>(body.size(), static_cast<std::size_t>(room));
        bool last = n == body.size() && end_stream;
        if (!send(frame(DATA, last ? END_STREAM : 0, stream, body.substr(0, n)))) return false;
        conn_window_ -= static_cast<std::int64_t>(n);
        window -= static_cast<std::int64_t>(n);
        body.remove_prefix(n);
    } while (!body.empty());
    return true;
}

std::optional<H2Client::Frame> H2Client::next_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes come first, so frames already received are still returned after the
        // server has closed. A frame with length 8 is complete once 17 bytes are here.
        if (in_.size() >= 9) {
            std::size_t len = (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) |
                              std::size_t(std::uint8_t(in_[2]));
            if (in_.size() >= 9 + len) {
                Frame f;
                f.type = static_cast<std::uint8_t>(in_[3]);
                f.flags = static_cast<std::uint8_t>(in_[4]);
                f.stream = static_cast<std::int32_t>(get32(std::string_view(in_).substr(5)) & 0x7fffffff);
                f.payload = in_.substr(9, len);
                in_.erase(0, 9 + len);
                record(f);
                return f;
            }
        }
        if (closed_) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{raw_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = ::recv(raw_.fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            continue;
        }
        in_.append(buf, static_cast<std::size_t>(n));
    }
}

void H2Client::record(const Frame& f) {
    switch (f.type) {
        case SETTINGS:
            // Settings from the server have to be acknowledged, but an ACK must not be, or the two
            // sides would go on answering each other.
            if (!(f.flags & ACK)) {
                for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
                    auto id = (std::uint16_t(std::uint8_t(f.payload[i])) << 8) | std::uint8_t(f.payload[i + 1]);
                    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
                        auto value = static_cast<std::int64_t>(get32(std::string_view(f.payload).substr(i + 2)));
                        for (auto& [s, w] : stream_windows_) w += value - 65535;
                    }
                }
                send(frame(SETTINGS, ACK, 0, {}));
            }
            break;
        case WINDOW_UPDATE: {
            auto inc = static_cast<std::int64_t>(get32(f.payload) & 0x7fffffff);
            if (f.stream == 0) conn_window_ += inc;
            else stream_windows_[f.stream] += inc;
            break;
        }
        case HEADERS: {
            Reply& r = replies_[f.stream];
            auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
            std::size_t left = f.payload.size();
            for (;;) {
                nghttp2_nv nv;
                int flags = 0;
                // One call yields at most one header field, so it repeats until FINAL. The closing
                // 1 says that this payload ends the block.
                ssize_t used = nghttp2_hd_inflate_hd2(hpack_->inflater, &nv, &flags, in, left, 1);
                if (used < 0) break;
                in += used;
                left -= static_cast<std::size_t>(used);
                if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                    std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
                    std::string value(reinterpret_cast<char*>(nv.value), nv.valuelen);
                    // A later HEADERS on the same stream, such as the final response after a 100,
                    // overwrites the status, while its headers are added to the earlier ones.
                    if (name == ":status") r.status = std::stoi(value);
                    else r.headers.add(std::move(name), std::move(value));
                }
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(hpack_->inflater);
                    break;
                }
                if (used == 0 && left == 0) break;
            }
            if (f.flags & END_STREAM) r.ended = true;
            break;
        }
        case DATA: {
            Reply& r = replies_[f.stream];
            r.body += f.payload;
            if (f.flags & END_STREAM) r.ended = true;
            // Gives the server back the room this frame used, so a long body does not stall; an
            // ended stream needs only the connection's share. Empty frames are left out because an
            // increment of 0 is a protocol error. With auto_window_ off, the test has to send
            // window_frame() itself.
            if (auto_window_ && !f.payload.empty()) {
                auto n = static_cast<std::uint32_t>(f.payload.size());
                send(window_frame(0, n) + (r.ended ? std::string() : window_frame(f.stream, n)));
            }
            break;
        }
        case RST_STREAM:
            replies_[f.stream].reset = get32(f.payload);
            break;
        case GOAWAY:
            goaway_ = true;
            break;
        case PING:
            if (!(f.flags & ACK)) send(frame(PING, ACK, 0, f.payload));
            break;
        default:
            break;
    }
}

// Returns whatever has come when the time runs out, so the caller has to look at ended and reset.
// The reference is to live state that later frames go on changing.
const H2Client::Reply& H2Client::reply(std::int32_t stream, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const Reply& r = replies_[stream];
        if (r.ended || r.reset || closed_) return r;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !next_frame(left)) {
            if (closed_ || std::chrono::steady_clock::now() >= deadline) return replies_[stream];
        }
    }
}

// Frames that arrive meanwhile are still recorded, but not returned to the caller.
bool H2Client::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        next_frame(left);
    }
    return true;
}

// From a line such as VmRSS: 5320 kB it returns 5320. A process that is gone, or a zombie, has no
// such line and gives 0.
long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace korvi::test
