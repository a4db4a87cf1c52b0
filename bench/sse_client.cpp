// Load client of the event-stream benchmark: opens many server-sent-event
// streams (HTTP/1.1, one connection each, or h2c through nghttp2's client API,
// many streams per connection), waits until every stream has its first
// message, then sends triggers one at a time and times the fan-out: from
// sending the trigger to the last stream's receipt of the notice.
//
//   sse_client --port P [--publish-port P] [--proto h1|h2] [--streams 10000]
//              [--per-conn 100] [--threads 4] [--events 20] [--gap-ms 1000]
//              [--rss-pids PID,PID...]
//
// Half of the streams subscribe to workspace w1, half to "all"; the trigger is
// POST /bench/publish?workspace_id=w1, which every stream passes.
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by parse before any thread starts and only read afterwards. per_conn matters for h2
// alone, and a publish_port of 0 stands for the main port.
struct Options {
    unsigned short port = 0;
    unsigned short publish_port = 0;
    bool h2 = false;
    int streams = 10000;
    int per_conn = 100;
    int threads = 4;
    int events = 20;
    int gap_ms = 1000;
    std::vector<int> rss_pids;
};

// Matched byte for byte in the event data, so the server has to write these fields without spaces
// around the colon.
constexpr std::string_view kInitial = R"("type":"initial")";
constexpr std::string_view kNotice = R"("type":"collections_updated")";
// Size of g_received; parse caps --events at it, so a round number stays a valid index.
constexpr int kMaxRounds = 256;

// Progress shared between the workers, which add to the counters, and main, which polls them.
// g_connected counts first messages rather than open sockets.
std::atomic<int> g_connected{0};
std::atomic<int> g_closed{0};
// Stays at -1 until the first trigger, so notices that arrive during the opening phase are not
// recorded.
std::atomic<int> g_round{-1};
std::atomic<int> g_received[kMaxRounds];
std::atomic<bool> g_stop{false};

// Counts `marker` in what arrives piece by piece.
struct MarkerCounter {
    std::string_view marker;
    // Tail of the earlier pieces, which may hold the beginning of a marker.
    std::string carry;
    // Joins the new bytes to the tail and counts the matches in both. With the 16-byte initial
    // marker, a piece ending in "type":"ini gives 0 and leaves those 11 bytes in carry; the next
    // piece, starting with tial", completes the marker and gives 1.
    int feed(const char* data, std::size_t n) {
        carry.append(data, n);
        int count = 0;
        for (std::size_t at = carry.find(marker); at != std::string::npos; at = carry.find(marker, at + marker.size()))
            ++count;
        // One byte less than the marker: enough to finish a split match, too little to hold a
        // whole one, so no match is counted twice.
        std::size_t keep = marker.size() - 1;
        if (carry.size() > keep) carry.erase(0, carry.size() - keep);
        return count;
    }
};

// The markers differ in length and keep separate tails, and so do the streams, whose bytes must
// not be joined to one another.
struct StreamState {
    MarkerCounter initial{kInitial, {}};
    MarkerCounter notice{kNotice, {}};
};

struct Receipt {
    int round;
    Clock::time_point at;
};

// Per thread: its connections, its epoll and the receipts it saw.
struct Worker {
    // Guards receipts, which the worker thread appends to while main reads them after each round.
    std::mutex mutex;
    std::vector<Receipt> receipts;

    void on_bytes(StreamState& s, const char* data, std::size_t n) {
        int initial = s.initial.feed(data, n);
        if (initial) g_connected += initial;
        int notices = s.notice.feed(data, n);
        if (notices) {
            // Taken before the lock, so that waiting for main to finish reading does not count as
            // delivery time.
            auto now = Clock::now();
            // The round is not read from the notice: it is the one current on arrival. The gap
            // between triggers is what keeps rounds apart.
            int round = g_round.load();
            if (round >= 0 && round < kMaxRounds) {
                std::lock_guard lock(mutex);
                for (int i = 0; i < notices; ++i) receipts.push_back({round, now});
                // Raised after the receipts are stored, so once main sees the full count, the
                // matching receipts are already in the lists.
                g_received[round] += notices;
            }
        }
    }
};

// Returns a connected, still blocking socket that the caller has to close, or -1. A refused or
// interrupted attempt is repeated after 20 ms, up to 50 times, which gives a starting server about
// a second.
int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (errno != EAGAIN && errno != ECONNREFUSED && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Meant for a blocking socket: on a non-blocking one a full send buffer would count as failure.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that ends the process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string path_of(int index) {
    return index % 2 == 0 ? "/api/workspaces/w1/events" : "/api/workspaces/all/events";
}

// One connection, HTTP/1.1 (one stream) or h2c (many).
struct Connection {
    // Owned, like the session, and released by the destructor. The worker is only borrowed and has
    // to outlive the connection.
    int fd = -1;
    Worker* worker = nullptr;
    bool open = true;
    std::string out;  // h2c bytes not written yet
    // Null for HTTP/1.1; flush and readable choose the protocol by it.
    nghttp2_session* session = nullptr;
    std::vector<StreamState> streams;  // h2c: stream id 2k+1 is streams[k]

    ~Connection() {
        if (session) nghttp2_session_del(session);
        if (fd >= 0) ::close(fd);
    }

    // Can be called repeatedly: only the first call counts the streams as closed. The socket stays
    // open until the destructor, so the worker can still take it out of epoll.
    void lost() {
        if (!open) return;
        open = false;
        g_closed += static_cast<int>(streams.size());
    }

    // Writes what nghttp2 has for the peer, as far as the socket takes it.
    void flush() {
        if (session) {
            for (;;) {
                const std::uint8_t* data = nullptr;
                // The bytes belong to nghttp2 and last only until the next call, so they are
                // copied into out first.
                ssize_t n = nghttp2_session_mem_send(session, &data);
                if (n <= 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
        }
        while (!out.empty()) {
            ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // The rest stays in out, and the next EPOLLOUT event calls flush again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                lost();
                return;
            }
            out.erase(0, static_cast<std::size_t>(n));
        }
    }

    // Reads until the socket is empty. The h2 sockets are edge-triggered, so bytes left behind
    // would not be reported again until more arrive.
    void readable() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                lost();
                return;
            }
            if (session) {
                // Runs on_data and on_close from within this call, so the counters are up to date
                // when it returns.
                if (nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
                    lost();
                    return;
                }
            } else {
                worker->on_bytes(streams[0], buf, static_cast<std::size_t>(n));
            }
        }
        // Receiving may have queued acknowledgements and window updates. Left unsent, they would
        // make the server stop once its flow-control window is used up.
        if (session) flush();
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* self) {
        auto* c = static_cast<Connection*>(self);
        // Client streams have odd ids in order of submission: id 5 gives (5 - 1) / 2 = 2, the
        // third stream.
        std::size_t k = static_cast<std::size_t>(stream_id - 1) / 2;
        if (k < c->streams.size()) c->worker->on_bytes(c->streams[k], reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*) {
        ++g_closed;
        return 0;
    }
};

std::unique_ptr<Connection> open_h1(Worker& w, unsigned short port, int index) {
    auto c = std::make_unique<Connection>();
    c->worker = &w;
    c->streams.resize(1);
    c->fd = connect_to(port);
    if (c->fd < 0) return nullptr;
    std::string request = "GET " + path_of(index) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    // Sent before the socket becomes non-blocking, because send_all needs a blocking one.
    // Returning null destroys the connection, which closes the socket.
    if (!send_all(c->fd, request)) return nullptr;
    set_nonblocking(c->fd);
    return c;
}

// Queues the settings and all requests first and sends them with one flush. The connection's
// address is handed to nghttp2 for the callbacks, so the object has to stay where it is on the
// heap.
std::unique_ptr<Connection> open_h2(Worker& w, unsigned short port, int first_index, int count) {
    auto c = std::make_unique<Connection>();
    c->worker = &w;
    c->streams.resize(static_cast<std::size_t>(count));
    c->fd = connect_to(port);
    if (c->fd < 0) return nullptr;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Connection::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Connection::on_close);
    nghttp2_session_client_new(&c->session, cbs, c.get());
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cbs);
    // Queued before the requests, since HTTP/2 expects SETTINGS as the client's first frame. The
    // window of 1 << 20 lets the server send 1 MiB per stream before it needs an update.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2);
    std::string authority = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) {
        std::string path = path_of(first_index + i);
        // Without the no-copy flags nghttp2 copies names and values, so path may go out of scope
        // after each turn.
        auto nv = [](std::string_view n, std::string_view v) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        nghttp2_nv headers[] = {nv(":method", "GET"), nv(":scheme", "http"), nv(":authority", authority),
                                nv(":path", path), nv("accept", "text/event-stream")};
        // No data provider means a request without a body. The order of submission sets the stream
        // ids that on_data maps back to streams.
        nghttp2_submit_request(c->session, nullptr, headers, 5, nullptr, nullptr);
    }
    set_nonblocking(c->fd);
    c->flush();
    return c;
}

// Opens this thread's share of the streams one connection after another, then serves them until
// g_stop. Events that arrive during opening wait in epoll.
void run_worker(Worker& w, const Options& o, int thread_index) {
    int epoll = ::epoll_create1(0);
    std::vector<std::unique_ptr<Connection>> conns;
    // Multiplying before dividing gives neighbouring ranges without gaps: 10 streams on 3 threads
    // become 0 to 3, 3 to 6 and 6 to 10, the end excluded.
    int mine_first = o.streams * thread_index / o.threads;
    int mine_end = o.streams * (thread_index + 1) / o.threads;
    int step = o.h2 ? o.per_conn : 1;
    for (int i = mine_first; i < mine_end; i += step) {
        // The last connection takes what is left: 250 streams at 100 per connection open 100, 100
        // and 50.
        int count = std::min(step, mine_end - i);
        auto c = o.h2 ? open_h2(w, o.port, i, count) : open_h1(w, o.port, i);
        if (!c) {
            std::fprintf(stderr, "connect failed at stream %d\n", i);
            // Counted as closed so that main's wait for all streams can end before its deadline.
            g_closed += count;
            continue;
        }
        epoll_event ev{};
        // HTTP/1.1 has nothing more to write and waits for input only. An h2 socket is writable
        // most of the time, so without EPOLLET its EPOLLOUT would wake the loop constantly.
        ev.events = EPOLLIN | (o.h2 ? EPOLLOUT | EPOLLET : 0);
        // Moving the unique_ptr into conns does not move the connection itself, so this pointer
        // stays valid until conns is cleared.
        ev.data.ptr = c.get();
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
        conns.push_back(std::move(c));
    }
    epoll_event events[256];
    while (!g_stop.load()) {
        // The 50 ms limit lets a worker without traffic notice g_stop.
        int n = ::epoll_wait(epoll, events, 256, 50);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (!c->open) continue;
            // Hang-ups and errors are read as well, since recv is what reports them and marks the
            // connection lost.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->readable();
            if (c->open && (events[i].events & EPOLLOUT)) c->flush();
            // A closed level-triggered socket would otherwise be reported on each wait.
            if (!c->open) ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        }
    }
    conns.clear();  // closes every connection
    ::close(epoll);
}

// POST /bench/publish over a connection of its own; true on a 200 reply.
bool trigger(unsigned short port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    // Connection: close makes the server end the reply by closing, which ends the read loop below.
    bool ok = send_all(fd,
                       "POST /bench/publish?workspace_id=w1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
    std::string reply;
    char buf[1024];
    ssize_t n;
    while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Sums the resident memory of the given processes in KiB. A process that no longer exists adds
// nothing, and an empty list gives 0.
long rss_kib(const std::vector<int>& pids) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
    return total;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: 4, 1,
// 3, 2 gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Options parse(int argc, char** argv) {
    Options o;
    // Options come as pairs of name and value, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view k = argv[i];
        std::string v = argv[i + 1];
        if (k == "--port") o.port = static_cast<unsigned short>(std::stoi(v));
        else if (k == "--publish-port") o.publish_port = static_cast<unsigned short>(std::stoi(v));
        else if (k == "--proto") o.h2 = v == "h2";
        else if (k == "--streams") o.streams = std::stoi(v);
        else if (k == "--per-conn") o.per_conn = std::stoi(v);
        else if (k == "--threads") o.threads = std::stoi(v);
        else if (k == "--events") o.events = std::min(std::stoi(v), kMaxRounds);
        else if (k == "--gap-ms") o.gap_ms = std::stoi(v);
        else if (k == "--rss-pids") {
            std::stringstream list(v);
            std::string pid;
            while (std::getline(list, pid, ',')) o.rss_pids.push_back(std::stoi(pid));
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    // Done after the loop, because --port may follow --publish-port.
    if (!o.publish_port) o.publish_port = o.port;
    if (!o.port) {
        std::fprintf(stderr, "--port is required\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // Baseline taken before any stream exists, to compare with held_kib.
    long idle_kib = rss_kib(o.rss_pids);

    // Held by pointer because a mutex cannot be moved and the threads keep references to the
    // workers.
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>());
    auto opened_at = Clock::now();
    for (int t = 0; t < o.threads; ++t) threads.emplace_back(run_worker, std::ref(*workers[t]), std::cref(o), t);

    auto deadline = Clock::now() + std::chrono::seconds(120);
    // A stream counts either by its first message or by its end, so failures do not hold up the
    // start; the deadline covers streams that stay silent.
    while (g_connected.load() + g_closed.load() < o.streams && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double open_ms = ms(Clock::now() - opened_at);
    // Lets the server settle before its memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long held_kib = rss_kib(o.rss_pids);
    // Fixed here as the number of notices expected in each round; a stream lost later leaves the
    // rounds after it incomplete.
    const int held = g_connected.load();

    std::vector<double> fanouts, p50s;
    int incomplete = 0;
    for (int r = 0; r < o.events; ++r) {
        // Set before the trigger goes out, so that even the fastest notice is booked to this
        // round.
        g_round = r;
        // The measured time includes the trigger's own connection setup. Waiting for its reply
        // does not distort the receipts, which the workers stamp themselves.
        auto t0 = Clock::now();
        if (!trigger(o.publish_port)) {
            std::fprintf(stderr, "trigger %d failed\n", r);
            ++incomplete;
            continue;
        }
        auto round_deadline = t0 + std::chrono::seconds(10);
        while (g_received[r].load() < held && Clock::now() < round_deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // An incomplete round is counted, yet the receipts it did get still enter the figures.
        if (g_received[r].load() < held) ++incomplete;
        std::vector<double> times;
        for (auto& w : workers) {
            std::lock_guard lock(w->mutex);
            // The lists keep the receipts of all rounds, so they are filtered by number.
            for (const auto& rec : w->receipts)
                if (rec.round == r) times.push_back(ms(rec.at - t0));
        }
        if (!times.empty()) {
            fanouts.push_back(*std::max_element(times.begin(), times.end()));
            p50s.push_back(median(times));
        }
        // Measured from the trigger, not from the end of the round; a round longer than the gap is
        // followed by the next at once.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(o.gap_ms));
    }
    g_stop = true;
    for (auto& t : threads) t.join();

    // The median over the rounds keeps one slow round from setting the result. With 10,000 streams
    // held and 50 ms, the rate printed below is 200,000 deliveries per second.
    double fanout = median(fanouts);
    std::printf("proto=%s streams=%d held=%d open_ms=%.0f events=%d incomplete=%d fanout_ms=%.2f p50_ms=%.2f "
                "deliveries_per_s=%.0f rss_idle_kib=%ld rss_held_kib=%ld\n",
                o.h2 ? "h2c" : "http/1.1", o.streams, held, open_ms, o.events, incomplete, fanout, median(p50s),
                fanout > 0 ? held / (fanout / 1000.0) : 0.0, idle_kib, held_kib);
    // Success needs all requested streams held and no round failed or incomplete, so a script can
    // rely on the exit code.
    return incomplete == 0 && held == o.streams ? 0 : 1;
}
