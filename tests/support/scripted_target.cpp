/*
 * Serves scripted and built-in HTTP/1.1 replies from a loopback listener, one session per
 * connection. session() does the TLS handshake when the mode asks for one, then repeats
 * serve_one(), which reads a request, records it, gets the reply bytes from answer() and writes
 * them. Sessions run on the listener's threads and share the scripts, the request log and the
 * counters with the test's thread, under Impl::mutex. The destructor raises the stop flag before
 * it stops the listener, so that replies still waiting out a delay end early.
 */
#include "support/scripted_target.hpp"

#include "support/fake_smtp_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/socket_channel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvi::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A certificate for 127.0.0.1 signed by itself, made once per test program.
struct SelfSigned {
    std::string cert_file, key_file;
    static const SelfSigned& get() {
        // Initialising a local static is thread-safe, so concurrent first callers get one
        // certificate. If the lambda throws, nothing is stored and the next call tries again.
        static const SelfSigned made = [] {
            std::string dir = (std::filesystem::temp_directory_path() / "korvi-self-signed-XXXXXX").string();
            if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
            SelfSigned s{dir + "/cert.pem", dir + "/key.pem"};
            std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                  "-subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout " +
                                  s.key_file + " -out " + s.cert_file + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
            // atexit takes a plain function pointer, so the lambda cannot capture dir and reads a
            // static instead. That string is constructed before the handler is registered, so it
            // is destroyed only after the handler has run.
            static std::string cleanup = dir;
            std::atexit([] { std::filesystem::remove_all(cleanup); });
            return s;
        }();
        return made;
    }
};

std::string digits_after(std::string_view path, std::string_view prefix) {
    return std::string(path.substr(prefix.size()));
}

// Looks a key up in a query without decoding it. In "size=10&chunked", "size" gives "10" and the
// bare "chunked" gives "1"; a missing key and "key=" both give an empty string.
std::string query_value(std::string_view query, std::string_view key) {
    for (std::size_t pos = 0; pos <= query.size();) {
        auto end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        auto item = query.substr(pos, end - pos);
        if (item.substr(0, key.size()) == key && item.size() > key.size() && item[key.size()] == '=')
            return std::string(item.substr(key.size() + 1));
        if (item == key) return "1";
        pos = end + 1;
    }
    return {};
}

}  // namespace

// Writes the headers in the order given. With add_length the body's length is appended even if the
// list already holds a content-length, so callers that set their own, or use chunked encoding,
// pass false.
std::string raw_reply(int status, std::string_view reason,
                      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                      bool add_length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (add_length) out += "content-length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// Skips the request line by starting at its CR LF, then takes one line per round. The head ends in
// CR LF, and the pos + 2 test stops there instead of yielding an empty line. The views point into
// head, so they are valid only while this request lives and its head is unchanged.
std::vector<std::string_view> TargetRequest::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
        std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        std::string_view line(head.data() + start, (pos == std::string::npos ? head.size() : pos) - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        found.push_back(value);
    }
    return found;
}

std::string TargetRequest::header(std::string_view name) const {
    auto found = values(name);
    return found.empty() ? std::string() : std::string(found.front());
}

int TargetRequest::count(std::string_view name) const { return static_cast<int>(values(name).size()); }

struct ScriptedTarget::Impl {
    Tls mode;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    // Atomic because session() reads it without the mutex.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable stop_signal;
    // Path without the query, mapped to the exact reply and whether to close after it.
    std::map<std::string, std::pair<std::string, bool>> scripts;
    std::vector<TargetRequest> requests;
    int connections = 0;
    int in_flight = 0;
    int most_in_flight = 0;
    int sched_requests = 0;

    std::unique_ptr<LoopbackListener> listener;  // last: its sessions use the rest

    void session(tcp::socket& socket) {
        {
            std::lock_guard lock(mutex);
            // Counted before the handshake, so a client that rejects the certificate still shows
            // up in connections().
            ++connections;
        }
        std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_stream;
        if (mode != Tls::none) {
            tls_stream = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, tls);
            tls_stream->handshake(asio::ssl::stream_base::server);
        }
        SocketChannel channel{socket, tls_stream.get()};
        // Bytes read past the end of one request stay here for the next, so pipelined requests are
        // not lost.
        std::string pending;
        while (!stopping && serve_one(channel, pending)) {
        }
    }

    // Waits without keeping the destructor waiting.
    void pause(int ms) {
        // The wait releases the mutex, so other sessions go on meanwhile. Callers must not hold
        // it, as it is not recursive.
        std::unique_lock lock(mutex);
        stop_signal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
    }

    // One request and its reply; false when the connection ends.
    bool serve_one(SocketChannel& c, std::string& data) {
        char chunk[16384];
        boost::system::error_code ec;
        std::size_t header_end;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            std::size_t n = c.read_some(chunk, sizeof chunk, ec);
            if (ec || n == 0) return false;
            data.append(chunk, n);
        }
        TargetRequest req;
        // Keeps the CR LF of the last header line but not the blank line, which is the form
        // values() relies on.
        req.head = data.substr(0, header_end + 2);
        std::string_view line(req.head.data(), req.head.find("\r\n"));
        // The target is what lies between the first and the last space of the request line.
        auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t length = 0;
        if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
        data.erase(0, header_end + 4);
        while (data.size() < length) {
            std::size_t n = c.read_some(chunk, sizeof chunk, ec);
            if (ec || n == 0) return false;
            data.append(chunk, n);
        }
        req.body = data.substr(0, length);
        req.received = std::chrono::steady_clock::now();
        data.erase(0, length);

        {
            std::lock_guard lock(mutex);
            // Recorded before the reply is produced, so a test that has received a reply already
            // finds its request in requests().
            requests.push_back(req);
            most_in_flight = std::max(most_in_flight, ++in_flight);
        }
        bool close = false;
        std::string reply = answer(req, close);
        // A HEAD reply is cut right after the blank line; its content-length still tells the size
        // of the body left out.
        if (req.method == "HEAD") reply.resize(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
        {
            std::lock_guard lock(mutex);
            // Lowered before the write: a client that sends its next request once it has this
            // reply is not counted as overlapping with it.
            --in_flight;
        }
        if (!c.write(reply)) return false;
        return !close && !iequals(req.header("connection"), "close");
    }

    std::string answer(const TargetRequest& req, bool& close) {
        std::string_view target = req.target;
        std::string_view path = target.substr(0, target.find('?'));
        std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
        {
            std::lock_guard lock(mutex);
            // Scripts are looked up first, so script() can also replace a built-in path.
            if (auto it = scripts.find(std::string(path)); it != scripts.end()) {
                close = it->second.second;
                return it->second.first;
            }
        }
        // The length counts the added newline: target "/p?a" has 4 bytes, so it is 5. It is passed
        // by hand, with add_length off, so that it appears once and ahead of the other headers.
        if (path == "/p")
            return raw_reply(200, "OK", {{"content-length", std::to_string(target.size() + 1)}, {"content-type", "text/plain"}, {"x", "y"}},
                             std::string(target) + "\n", false);
        if (path == "/echo")
            return raw_reply(200, "OK", {{"content-type", "text/plain"}}, req.head + "\r\n" + req.body);
        if (path.substr(0, 8) == "/status/")
            return raw_reply(std::stoi(digits_after(path, "/status/")), "Whatever", {}, "");
        if (path.substr(0, 7) == "/delay/") {
            pause(std::stoi(digits_after(path, "/delay/")));
            return raw_reply(200, "OK", {}, "ok");
        }
        if (path == "/sched") {
            static constexpr int kWaits[] = {70, 10, 100, 40, 20, 90, 30, 60, 50, 80};
            int k;
            {
                std::lock_guard lock(mutex);
                // The turn is taken under the lock but waited out after it, since pause() locks
                // the same mutex. The eleventh request has k = 10 and waits 70 ms again.
                k = sched_requests++;
            }
            pause(kWaits[k % 10]);
            return raw_reply(200, "OK", {}, "ok");
        }
        if (path == "/png") {
            std::string size = query_value(query, "size");
            std::string body = "\x89PNG\r\n\x1a\n";
            // Pads the 8-byte signature with 0xff up to the requested size, so the default is 8 +
            // 2992 bytes; a size below 8 cuts the signature.
            body.resize(size.empty() ? 3000 : std::stoul(size), '\xff');
            return raw_reply(200, "OK", {{"content-type", "image/png"}}, body);
        }
        if (path.substr(0, 10) == "/redirect/") {
            int n = std::stoi(digits_after(path, "/redirect/"));
            if (n == 0) return raw_reply(200, "OK", {}, "done");
            // Starting at /redirect/2, a client that follows makes three requests: 2, 1, then 0,
            // which answers "done".
            return raw_reply(302, "Found", {{"location", "/redirect/" + std::to_string(n - 1)}}, "");
        }
        if (path == "/hsts")
            return raw_reply(200, "OK",
                             {{"strict-transport-security", "max-age=63072000"},
                              {"content-security-policy", "default-src 'self'"},
                              {"x-content-type-options", "nosniff"},
                              {"x-frame-options", "DENY"}},
                             "secure");
        if (path.substr(0, 7) == "/bytes/") {
            std::size_t n = std::stoul(digits_after(path, "/bytes/"));
            if (query_value(query, "chunked").empty()) return raw_reply(200, "OK", {}, std::string(n, 'a'));
            std::string out = raw_reply(200, "OK", {{"transfer-encoding", "chunked"}}, "", false);
            // Each chunk is its size in hex, CR LF, the data, CR LF. For n = 5000 the sizes are
            // 4096 ("1000") and 904 ("388"), then the zero chunk ends the body; n = 0 sends only
            // that last one.
            for (std::size_t sent = 0; sent < n;) {
                std::size_t piece = std::min<std::size_t>(n - sent, 4096);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece);
                out += size + std::string(piece, 'a') + "\r\n";
                sent += piece;
            }
            return out + "0\r\n\r\n";
        }
        return raw_reply(404, "Not Found", {}, "");
    }
};

ScriptedTarget::ScriptedTarget(Tls tls) : impl_(std::make_unique<Impl>()) {
    impl_->mode = tls;
    if (tls == Tls::self_signed) {
        const auto& s = SelfSigned::get();
        impl_->tls.use_certificate_chain_file(s.cert_file);
        impl_->tls.use_private_key_file(s.key_file, asio::ssl::context::pem);
    } else if (tls != Tls::none) {
        const auto& certs = TestCertificates::get();
        impl_->tls.use_certificate_chain_file(certs.cert_file);
        impl_->tls.use_private_key_file(certs.key_file, asio::ssl::context::pem);
    }
    impl_->listener = std::make_unique<LoopbackListener>(tls == Tls::wrong_host ? "127.0.0.2" : "127.0.0.1");
    // The raw pointer stays valid because the destructor stops the listener, which joins the
    // sessions, before impl_ is freed.
    impl_->listener->start([impl = impl_.get()](tcp::socket& socket) { impl->session(socket); });
}

ScriptedTarget::~ScriptedTarget() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that it cannot fall between a pause() checking the flag and going
        // to sleep, which would miss the notification and wait out its full delay.
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    impl_->listener->stop();
}

std::uint16_t ScriptedTarget::port() const { return impl_->listener->port(); }

std::string ScriptedTarget::url(std::string_view path) const {
    std::string scheme = impl_->mode == Tls::none ? "http://" : "https://";
    std::string host = impl_->mode == Tls::wrong_host ? "127.0.0.2" : "127.0.0.1";
    return scheme + host + ":" + std::to_string(port()) + std::string(path);
}

void ScriptedTarget::script(std::string path, std::string reply, bool close) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)] = {std::move(reply), close};
}

// Returns a copy, so the caller can inspect it while sessions append more.
std::vector<TargetRequest> ScriptedTarget::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int ScriptedTarget::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

int ScriptedTarget::most_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->most_in_flight;
}

// Scripts stay in place, and so does in_flight: requests still being answered will lower it, and a
// reset would drive it below zero.
void ScriptedTarget::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->connections = 0;
    impl_->most_in_flight = 0;
    impl_->sched_requests = 0;
}

}  // namespace korvi::testing
