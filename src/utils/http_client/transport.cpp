/*
 * Runs HTTP transfers with curl's multi interface on the Boost.Asio io_context of the calling
 * coroutine. transfer() looks up that context's WorkerClient, whose start() turns a request into a
 * Transfer and adds it to curl. From there curl steers: it calls on_socket and on_timer to say
 * what it waits for, the reactor and one timer wait for it, and each wake-up goes back through
 * curl_multi_socket_action, which calls on_header and on_body. collect_done then passes ended
 * transfers to finish, which posts the outcome to the caller's executor. No lock guards the
 * client's maps, so its work must not run on two threads at once.
 */
#include "utils/http_client/transport.hpp"

#include "utils/ascii.hpp"
#include "utils/http_client/curl_support.hpp"
#include "utils/http_client/options.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvi::http_client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Completion = asio::any_completion_handler<void(TransferOutcome)>;

// Idle connections a worker's cache keeps.
constexpr long kIdleConnections = 10;

// The longest single wait of curl's timer; curl asks again when it ends.
constexpr long kLongestTimerMs = 24L * 3600 * 1000;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because this form of std::equal reads as many characters of b as a
// has.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Whether a connection to this address reaches this machine: loopback,
// unspecified, or one of its own interface addresses.
bool is_local_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const std::uint32_t a = ntohl(in->sin_addr.s_addr);
        if ((a >> 24) == 127 || a == 0) return true;
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const in6_addr& a = in6->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
            return is_local_address(reinterpret_cast<const sockaddr*>(&v4));
        }
    } else {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: refuse
    bool local = false;
    for (ifaddrs* i = list; i && !local; i = i->ifa_next) {
        // An interface may have no address at all, and the casts below are valid only when both
        // families agree.
        if (!i->ifa_addr || i->ifa_addr->sa_family != sa->sa_family) continue;
        if (sa->sa_family == AF_INET)
            local = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
        else
            local = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                                &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    // The loop ends through its condition instead of returning on a match, so the list is freed on
    // either result.
    freeifaddrs(list);
    return local;
}

// The port in host order, or 0 for other address families; on_open never compares against 0, since
// an own_port of 0 turns its check off.
std::uint16_t port_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

// The kind of a failure before the final response head.
std::string_view failure_kind(CURLcode code) {
    // finish() compares the result with the text "Connection Failed / Refused", so that string has
    // to change in both places together.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return "Request Timeout";
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return "Connection Failed / Refused";
        default:
            return "Network Error";
    }
}

// Response buffers of many MiB come and go on several threads. Mapped on
// their own, a freed one goes back to the system at once instead of staying
// in the arena of the thread that made it, so that the response budget
// bounds the resident memory too (measured: 667 MiB peak against 517 with a
// 512 MiB budget).
void map_large_buffers() {
    // mallopt acts on the whole process, so one call serves all workers. A threshold set by hand
    // also stops glibc from raising it on its own when a mapped block is freed.
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

class WorkerClient;

// A socket curl uses, watched through the io_context's reactor. Asio never
// closes it: curl's close callback does, or curl itself for its own sockets.
struct Watched {
    Watched(asio::io_context& io, int fd, bool owned) : descriptor(io), fd(fd), owned(owned) {
        boost::system::error_code ec;
        descriptor.assign(fd, ec);
    }
    ~Watched() {
        // Without the release, the descriptor's destructor would close a number that belongs to
        // curl. Pending waits hold a shared_ptr to this object, so it can outlive its entry in
        // sockets_.
        descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    int fd;
    bool owned;         // opened by our open callback
    // Reads the member above, so `owned` has to stay declared before it.
    bool fresh = owned; // opened, not yet announced by curl's socket callback
    // Set by forget(). Handlers already queued still hold the object and stop when they see it.
    bool gone = false;
    int wanted = 0;                   // CURL_POLL_IN / OUT bits
    bool waiting[2] = {false, false}; // a wait in flight: read, write
    // A wait remembers the value it started with. If it began at 3 and was cancelled, seq is 4 and
    // its late handler does nothing, even when a newer wait is already running.
    unsigned seq = 0;                 // bumped when waits are cancelled
};

// One request from start() to its outcome. curl holds its raw address as callback data, so it
// lives on the heap, owned by transfers_, and must not move while its handle is in use.
struct Transfer {
    WorkerClient* client = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // Kept for the whole transfer: curl reads the body from here without copying it.
    OutgoingRequest request;
    // Starts empty, which lets finish() tell whether curl wrote a detailed message.
    char error[CURL_ERROR_SIZE] = {};
    std::uint64_t body_limit = 0;
    std::uint64_t memory_limit = 0;
    std::uint16_t own_port = 0;
    bool head_method = false;

    // The response as it arrives.
    bool in_head = false;     // between a status line and its blank line
    bool body_phase = false;  // the last complete head is the final one
    TransferOutcome outcome;
    std::string own_failure;  // a failure our callbacks decided
    std::string refused;      // the refusal of a connection to our own port

    asio::any_io_executor caller;
    // Boost 1.81's any_completion_handler has no move assignment: emplaced.
    std::optional<Completion> handler;

    ~Transfer() {
        // The handle goes first because it still refers to the header list. By now it must be out
        // of the multi handle, which is why finish(), abort() and shutdown() remove it before the
        // Transfer dies.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);

    // Tells whether the head just completed is the one to report. 103 is interim and 302 with a
    // Location is followed, so both give false; 304 without a Location gives true.
    bool final_head() const {
        const auto status = outcome.status;
        if (status < 200) return false;
        if (status >= 300 && status < 400)
            for (const auto& [name, value] : outcome.headers)
                if (iequals_ascii(name, "location")) return false;  // followed
        return true;
    }
    // The first Content-Length as a number; an empty value or one such as "12a" gives nothing, and
    // then only on_body enforces the limit as bytes arrive.
    std::optional<std::uint64_t> content_length() const {
        for (const auto& [name, value] : outcome.headers)
            if (iequals_ascii(name, "content-length")) {
                std::uint64_t n = 0;
                if (value.empty()) return std::nullopt;
                for (char c : value) {
                    if (c < '0' || c > '9') return std::nullopt;
                    // Stops before n * 10 + 9 could wrap. What it returns then is at least
                    // 1844674407370955161, cut short but still huge.
                    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return n;
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                return n;
            }
        return std::nullopt;
    }
    std::string body_limit_text() const {
        return "Failed to read response body: response body exceeds " + std::to_string(body_limit) + " bytes";
    }
    // The first cause wins; a later one must not hide it.
    void fail(std::string text) {
        if (own_failure.empty()) own_failure = std::move(text);
    }
};

// As an execution_context service it exists once per io_context: use_service makes it on first
// use, and the context calls shutdown() when it is destroyed. The curl handle is not made here but
// by ready(), at the first start().
class WorkerClient : public asio::execution_context::service {
public:
    using key_type = WorkerClient;
    static inline asio::execution_context::id id;

    explicit WorkerClient(asio::io_context& io) : service(io), io_(io), timer_(io) {}

    void start(asio::any_io_executor caller, OutgoingRequest request, Completion handler);

private:
    void shutdown() override;
    bool ready(std::string& error);
    void teardown();
    void finish(CURL* easy, CURLcode code);
    void collect_done();
    void arm(const std::shared_ptr<Watched>& w);
    void cancel_waits(Watched& w);
    void on_ready(const std::shared_ptr<Watched>& w, int direction, unsigned seq, boost::system::error_code ec);
    void forget(int fd);
    void deliver(Transfer& t);
    void deliver(const asio::any_io_executor& caller, Completion handler, TransferOutcome outcome);
    void abort(Transfer* t);
    void size_cache();

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static int on_close(void* self, curl_socket_t fd);

    friend struct Transfer;

    asio::io_context& io_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    // The options generation multi_ was built for; ready() compares it to notice a change.
    std::uint64_t built_generation_ = 0;
    std::unordered_map<int, std::shared_ptr<Watched>> sockets_;
    // Keyed by address so that finish() and abort() can test whether a Transfer is still live
    // without touching it.
    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers_;
    std::size_t recent_peak_ = 0;
    Clock::time_point peak_at_{};
};

// curl hands over one header line at a time, not null-terminated. Returning n accepts it;
// returning anything else makes curl end the transfer with a write error, which finish() replaces
// with own_failure.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        // A new head: a redirect's, an interim one, or the final one.
        t->outcome.headers.clear();
        t->in_head = true;
        t->body_phase = false;
        // Reads up to three characters after the first space: in "HTTP/1.1 200 OK" the space is at
        // 8, so positions 9 to 11 give 200. "HTTP/2 404" works the same way.
        auto space = line.find(' ');
        std::uint16_t status = 0;
        if (space != std::string_view::npos)
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i)
                if (line[i] >= '0' && line[i] <= '9') status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
        t->outcome.status = status;
        return n;
    }
    if (!t->in_head) return n;  // trailers
    // curl itself refuses heads beyond 300 KiB.
    if (line.empty()) {
        t->in_head = false;
        // Each head overwrites this, so after redirects it holds the time of the last one.
        t->outcome.head_at = Clock::now();
        // Decided only at the blank line, since a redirect is recognised by its Location, which
        // may be any line of the head.
        t->body_phase = t->final_head();
        // An answer to HEAD may declare the length of a body that never comes, so it is neither
        // refused nor given a buffer.
        if (t->body_phase && !t->head_method) {
            auto length = t->content_length();
            // A body declared too large fails here, before any of it is read.
            if (length && *length > t->body_limit) {
                t->fail(t->body_limit_text());
                return 0;
            }
            // One allocation when the length is known.
            if (length && *length > 0 && t->request.keep_body &&
                !t->outcome.memory.reserve(t->outcome.body, static_cast<std::size_t>(*length), t->memory_limit)) {
                t->fail(memory_limit_text(t->memory_limit));
                return 0;
            }
        }
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon and folded continuation lines are accepted but not stored; a
    // continuation would otherwise pass for a header of its own.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return n;
    // Splits at the first colon only, so "X-Time: 12:30" keeps 12:30 as its value. Names keep the
    // case they came in, hence iequals_ascii in the lookups.
    t->outcome.headers.emplace_back(std::string(line.substr(0, colon)), std::string(util::trim_blanks(line.substr(colon + 1))));
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // Tested before counting, so body_bytes never passes the limit; a body of exactly body_limit
    // bytes is accepted.
    if (t->outcome.body_bytes + n > t->body_limit) {
        t->fail(t->body_limit_text());
        return 0;
    }
    t->outcome.body_bytes += n;
    // A body nobody wants is still counted against the limit but takes nothing from the shared
    // memory budget.
    if (!t->request.keep_body) return n;
    std::string& body = t->outcome.body;
    if (body.size() + n > body.capacity()) {
        // Capacity at least doubles, starting from 16 KiB, to keep copies few. With a limit of
        // 20000, a first chunk of 1000 gives 16384, and the next growth asks for 32768 but is
        // capped at 20000. The cap still fits the chunk, because the check above bounds the size
        // after it.
        std::size_t next = std::max<std::size_t>(body.size() + n, std::max<std::size_t>(body.capacity() * 2, 16 * 1024));
        next = std::min<std::size_t>(next, t->body_limit);
        if (!t->outcome.memory.reserve(body, next, t->memory_limit)) {
            t->fail(memory_limit_text(t->memory_limit));
            return 0;
        }
    }
    // Fits the capacity reserved above, so the append cannot allocate memory the budget does not
    // know of.
    body.append(data, n);
    return n;
}

// curl calls this with the resolved address for each connection it opens, redirects included. The
// check therefore sees where the connection really goes, whatever host name the URL used.
curl_socket_t Transfer::on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    const auto* sa = &address->addr;
    if (purpose == CURLSOCKTYPE_IPCXN && t->own_port != 0 && port_of(sa) == t->own_port && is_local_address(sa)) {
        // Kept apart from own_failure because curl may go on to another address of the same host
        // and succeed. finish() uses this text only when connecting failed in the end.
        t->refused = "Connection Failed / Refused: connections to this server's own port " +
                     std::to_string(t->own_port) + " are not allowed";
        return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    WorkerClient& client = *t->client;
    // The forget also matters to the next line: emplace leaves an existing entry in place, so a
    // stale one would stay.
    client.forget(fd);  // a number curl closed on its own and the system gave out again
    client.sockets_.emplace(fd, std::make_shared<Watched>(client.io_, fd, true));
    return fd;
}

// curl calls this to say which events it wants on a socket. socketp is what curl_multi_assign
// stored for it, null until then; here only its being set counts, the pointer is not followed.
int WorkerClient::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    auto* client = static_cast<WorkerClient*>(self);
    if (what == CURL_POLL_REMOVE) {
        auto it = client->sockets_.find(fd);
        if (it == client->sockets_.end()) return 0;
        auto& w = *it->second;
        // With nothing wanted, the arm() at the end of a running on_ready() starts no new wait.
        w.wanted = 0;
        client->cancel_waits(w);
        // Our own sockets stay watched until curl closes them (an idle
        // connection in the cache comes back); curl's own are let go.
        if (!w.owned) client->forget(fd);
        return 0;
    }
    std::shared_ptr<Watched> w;
    if (auto it = client->sockets_.find(fd); it != client->sockets_.end()) {
        // Known to curl already (socketp set), or just opened by us; anything
        // else is a stale entry of a closed number.
        if (socketp || it->second->fresh) w = it->second;
        else client->forget(fd);
    }
    if (!w) w = client->sockets_.emplace(fd, std::make_shared<Watched>(client->io_, fd, false)).first->second;
    if (!socketp) curl_multi_assign(client->multi_, fd, w.get());
    w->fresh = false;
    // CURL_POLL_INOUT is 3, the bits of IN (1) and OUT (2) together, so it yields both.
    const int wanted = (what & CURL_POLL_IN ? CURL_POLL_IN : 0) | (what & CURL_POLL_OUT ? CURL_POLL_OUT : 0);
    // Cancelling hits both directions. If read and write were waiting and only read is still
    // wanted, both stop and arm() starts the read again under the new seq.
    if ((w->waiting[0] && !(wanted & CURL_POLL_IN)) || (w->waiting[1] && !(wanted & CURL_POLL_OUT)))
        client->cancel_waits(*w);
    w->wanted = wanted;
    client->arm(w);
    return 0;
}

// Keeps the single timer curl asks for; a negative timeout removes it. A timeout of 0 goes through
// the timer too, because curl must not be called back into from its own callback.
int WorkerClient::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* client = static_cast<WorkerClient*>(self);
    if (timeout_ms < 0) {
        client->timer_.cancel();
        return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    client->timer_.expires_after(std::chrono::milliseconds(std::min(timeout_ms, kLongestTimerMs)));
    client->timer_.async_wait([client](boost::system::error_code ec) {
        if (ec || !client->multi_) return;
        int running = 0;
        curl_multi_socket_action(client->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        client->collect_done();
    });
    return 0;
}

int WorkerClient::on_close(void* self, curl_socket_t fd) {
    // Has to come before the close: afterwards the system may give the same number to a new socket
    // while the reactor still knows the old one.
    static_cast<WorkerClient*>(self)->forget(fd);
    return ::close(fd);
}

void WorkerClient::forget(int fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Watched& w = *it->second;
    w.gone = true;
    w.waiting[0] = w.waiting[1] = false;
    w.descriptor.release();  // out of the reactor, never closed here
    // Comes last, since w refers into the entry and may die with it.
    sockets_.erase(it);
}

void WorkerClient::cancel_waits(Watched& w) {
    if (!w.waiting[0] && !w.waiting[1]) return;
    boost::system::error_code ec;
    w.descriptor.cancel(ec);
    w.waiting[0] = w.waiting[1] = false;
    // A wait that already completed may have its handler queued with success, which cancel()
    // cannot take back; the new number makes on_ready() ignore it.
    ++w.seq;
}

// Starts the wanted waits that are not yet running, so calling it again is harmless. Each wait
// fires once, which is why on_ready() calls it after every event.
void WorkerClient::arm(const std::shared_ptr<Watched>& w) {
    if (w->gone) return;
    for (int direction : {0, 1}) {
        const bool want = w->wanted & (direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT);
        if (!want || w->waiting[direction]) continue;
        w->waiting[direction] = true;
        w->descriptor.async_wait(
            direction == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
            [this, w, direction, seq = w->seq](boost::system::error_code ec) { on_ready(w, direction, seq, ec); });
    }
}

void WorkerClient::on_ready(const std::shared_ptr<Watched>& w, int direction, unsigned seq,
                            boost::system::error_code ec) {
    // Must precede the next line: for a stale handler, the flag may already belong to a newer
    // wait.
    if (w->gone || w->seq != seq) return;
    w->waiting[direction] = false;
    if (ec || !multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
    collect_done();
    // During the call curl may have changed what it wants or closed the socket; arm() goes by
    // `wanted` and `gone` as they are now.
    arm(w);
}

// Runs after each curl_multi_socket_action, as that is where transfers end. The message's fields
// are passed by value because m is no longer valid once finish() removes the handle.
void WorkerClient::collect_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left))
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
}

void WorkerClient::deliver(const asio::any_io_executor& caller, Completion handler, TransferOutcome outcome) {
    // A cancellation arriving later must not reach abort() through a slot whose transfer is over.
    asio::get_associated_cancellation_slot(handler).clear();
    // Posted rather than called, so the coroutine does not resume inside the client's own call
    // stack, where it could start another transfer.
    asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
    });
}

// Moves the handler and the outcome out, so it may run only once per transfer.
void WorkerClient::deliver(Transfer& t) { deliver(t.caller, std::move(*t.handler), std::move(t.outcome)); }

void WorkerClient::finish(CURL* easy, CURLcode code) {
    char* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto* t = reinterpret_cast<Transfer*>(raw);
    auto it = transfers_.find(t);
    if (it == transfers_.end()) return;
    curl_multi_remove_handle(multi_, easy);
    // Keeps the Transfer alive to the end of the function, so t stays usable after the erase.
    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers_.erase(it);
    size_cache();

    TransferOutcome& outcome = t->outcome;
    outcome.done_at = Clock::now();
    if (code != CURLE_OK) {
        std::string description = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(code));
        // The order matters. A limit hit in our callbacks reaches curl as a mere write error, so
        // own_failure comes first. A timeout in the middle of the final body reads "Failed to read
        // response body: ...", while the same timeout before the head reads "Request Timeout:
        // ...".
        if (!t->own_failure.empty()) outcome.failure = std::move(t->own_failure);
        else if (!t->refused.empty() && code == CURLE_COULDNT_CONNECT) outcome.failure = std::move(t->refused);
        else if (t->body_phase && failure_kind(code) != std::string_view("Connection Failed / Refused"))
            outcome.failure = "Failed to read response body: " + description;
        else outcome.failure = std::string(failure_kind(code)) + ": " + description;
    }
    deliver(*t);
}

// Called through the caller's cancellation slot. It ends the transfer at once and still answers
// the handler, with a failure; a transfer no longer in the map is left alone.
void WorkerClient::abort(Transfer* t) {
    auto it = transfers_.find(t);
    if (it == transfers_.end()) return;
    curl_multi_remove_handle(multi_, t->easy);
    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers_.erase(it);
    size_cache();
    t->outcome.failure = "Network Error: the request was cancelled";
    deliver(*t);
}

bool WorkerClient::ready(std::string& error) {
    // Changed options drop the handle and its cached connections only while nothing is in flight.
    // Under constant overlap the old handle stays, though start() reads the options afresh for
    // each transfer.
    if (multi_ && built_generation_ != client_options_generation() && transfers_.empty()) teardown();
    if (multi_) return true;
    // Read before the options: an update between the two reads leaves the older number here and so
    // leads to a rebuild later.
    const std::uint64_t generation = client_options_generation();
    const ClientOptions options = client_options();
    try {
        ensure_curl_ready();
        map_large_buffers();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!options.ca_file.empty() && ::access(options.ca_file.c_str(), R_OK) != 0) {
        error = "cannot read the certificate file " + options.ca_file + ": " + std::strerror(errno);
        return false;
    }
    CURLM* multi = curl_multi_init();
    if (!multi) {
        error = "curl_multi_init failed";
        return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &WorkerClient::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &WorkerClient::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Set only after every check has passed, so after a failure multi_ stays null and the next
    // start() tries again.
    multi_ = multi;
    built_generation_ = generation;
    size_cache();
    return true;
}

void WorkerClient::size_cache() {
    // curl counts connections in use against its cache limit, and transfers
    // that end together would leave more than 10 idle for a moment: the
    // limit follows the most transfers in flight during the last second.
    const auto now = Clock::now();
    // With 40 transfers in flight the limit is 40 + 10 = 50. When they end together, the count
    // falls below the peak but the limit stays 50 until a call more than a second later lowers it.
    if (transfers_.size() >= recent_peak_ || now - peak_at_ > std::chrono::seconds(1)) {
        recent_peak_ = transfers_.size();
        peak_at_ = now;
    }
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(recent_peak_) + kIdleConnections);
}

void WorkerClient::teardown() {
    // Closing the cache calls on_close for each connection.
    if (multi_) curl_multi_cleanup(multi_);
    // Queued timer and socket handlers test this for null and then leave curl alone.
    multi_ = nullptr;
    timer_.cancel();
    sockets_.clear();
}

void WorkerClient::shutdown() {
    // Each handle leaves the multi handle before clear() destroys its Transfer, and the multi
    // handle itself goes last.
    for (auto& [t, owned] : transfers_) curl_multi_remove_handle(multi_, t->easy);
    transfers_.clear();  // their handlers die unanswered with the io_context
    teardown();
}

// Reports every failure through the handler, never by return value. The steps build the Transfer,
// set up its handle, connect cancellation, register it and only then give it to curl.
void WorkerClient::start(asio::any_io_executor caller, OutgoingRequest request, Completion handler) {
    std::string error;
    if (!ready(error)) {
        std::string text = "Failed to initialize high-performance HTTP client: " + error;
        std::fprintf(stderr, "%s\n", text.c_str());
        TransferOutcome outcome;
        outcome.failure = std::move(text);
        deliver(caller, std::move(handler), std::move(outcome));
        return;
    }

    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    const ClientOptions options = client_options();
    t->client = this;
    t->request = std::move(request);
    t->body_limit = options.body_limit;
    t->memory_limit = options.memory_limit;
    t->own_port = own_listening_port();
    t->handler.emplace(std::move(handler));
    t->caller = std::move(caller);
    t->easy = curl_easy_init();
    if (!t->easy) {
        t->outcome.failure = "Network Error: curl_easy_init failed";
        deliver(*t);
        return;
    }

    CURL* e = t->easy;
    const OutgoingRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    // Keeps curl from using signals for its timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // A path such as /a/../b is sent as written instead of being shortened to /b.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own list, so a Location cannot lead to another scheme such as file.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // The body is kept as sent, still compressed if it was, so the bytes on_body counts match the
    // declared length.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    // Clamped because a larger value would turn negative as a long. curl takes 0 as no time limit.
    const auto timeout = static_cast<long>(std::min<std::uint64_t>(r.timeout_ms, std::numeric_limits<long>::max()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
    const auto connect_timeout =
        static_cast<long>(std::min<std::uint64_t>(r.connect_timeout_ms, std::numeric_limits<long>::max()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout);
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());

    // HEAD ignores r.body, and a plain GET uses curl's own mode. Otherwise the method name is set
    // by hand unless it is POST: DELETE without a body sends only its name, GET with a body sends
    // both, and an empty POST still sends a body of length 0.
    if (r.method == "HEAD") {
        t->head_method = true;
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!r.body.empty() || r.method == "POST") {
            // curl keeps this pointer instead of copying, and the bytes live in t->request. The
            // explicit size lets a body contain zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }

    // curl's own defaults go unless the user gave these headers.
    curl_slist* list = nullptr;
    auto add = [&list](const char* line) { list = curl_slist_append(list, line); };
    for (const auto& line : r.header_lines) add(line.c_str());
    // A name with nothing after the colon tells curl to leave that header out. Without Expect,
    // curl also does not pause for a 100 response before sending a larger body.
    if (!r.has_header_accept) add("Accept:");
    if (!r.has_header_content_type) add("Content-Type:");
    if (!r.has_header_expect) add("Expect:");
    t->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
    // A cached connection outlives its transfer: closing goes to the client.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &WorkerClient::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    auto slot = asio::get_associated_cancellation_slot(*t->handler);
    if (slot.is_connected()) slot.assign([this, t](asio::cancellation_type) { abort(t); });

    // Registered before curl knows the handle, so finish() and abort() can find it from the first
    // event on, and size_cache() already counts it.
    transfers_.emplace(t, std::move(owned));
    size_cache();
    if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
        // The handle never joined the multi handle, so there is nothing to remove from curl; the
        // Transfer is taken back, answered and freed.
        auto it = transfers_.find(t);
        std::unique_ptr<Transfer> back = std::move(it->second);
        transfers_.erase(it);
        t->outcome.failure = std::string("Network Error: ") + curl_multi_strerror(rc);
        deliver(*t);
    }
}

}  // namespace

// The entry point for callers. Failures come back in outcome.failure, as the completion signature
// carries no error code to throw.
boost::asio::awaitable<TransferOutcome> transfer(OutgoingRequest request) {
    auto executor = co_await asio::this_coro::executor;
    // The client of the io_context this coroutine runs on.
    const auto* io_executor = executor.target<asio::io_context::executor_type>();
    // target() gives null when the coroutine runs on another executor type, a strand for example;
    // it then gets a failure instead of a client.
    if (!io_executor) {
        TransferOutcome outcome;
        outcome.failure = "Network Error: not on a worker's io_context";
        co_return outcome;
    }
    auto& client = asio::use_service<WorkerClient>(io_executor->context());
    // The reference to the client stays valid because the service lives as long as its io_context.
    auto initiate = [&client, executor](auto handler, OutgoingRequest r) {
        client.start(executor, std::move(r), std::move(handler));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferOutcome)>(
        initiate, asio::use_awaitable, std::move(request));
}

}  // namespace korvi::http_client
