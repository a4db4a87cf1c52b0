// The target of the outgoing-client benchmark: an HTTP/1.1 keep-alive server
// on 127.0.0.1, one event loop per thread (SO_REUSEPORT), answering
//   /fast   13 bytes at once
//   /d20    13 bytes after 20 ms
//   /big    16 MiB of 'a'
//   /bomb   gzip of 1 GiB of zeros (content-encoding: gzip)
// It prints "ready" once it listens, then "connections N" whenever the count
// of accepted connections changed (checked once a second).
//
//   http_target PORT [THREADS]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The extra text goes in verbatim between the headers, so it has to be whole header lines, each
// ending in CRLF. The length is taken from the body: "Hello, World!" gives content-length: 13.
std::string reply(std::string_view body, std::string_view extra = {}) {
    std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n";
    out += extra;
    out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// Feeds the same block of zeros to deflate again and again, so the uncompressed data is never held
// in memory as a whole. Adding 16 to the window bits makes zlib write a gzip header and trailer
// instead of its own.
std::string gzip_of_zeros(std::size_t n) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out;
    char buf[1 << 16];
    for (std::size_t left = n; left > 0;) {
        std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(piece);
        // A completely filled output buffer may mean that more output is pending, so deflate runs
        // again on the same input until it leaves room. The last piece brings left to 0 and
        // switches to Z_FINISH, which writes the trailer; 1 GiB makes 1024 pieces.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, left ? Z_NO_FLUSH : Z_FINISH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Built once in main before the loops start and only read afterwards, so the threads share it
// without a lock. Sessions write straight from these strings, which therefore have to outlive
// them.
struct Replies {
    std::string fast = reply("Hello, World!");
    std::string big = reply(std::string(16 * 1024 * 1024, 'a'));
    std::string bomb = reply(gzip_of_zeros(std::size_t{1} << 30), "content-encoding: gzip\r\n");
    std::string missing = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n";
};

// The coroutine owns its socket, so leaving the function closes the connection. A peer that hangs
// up surfaces as an exception from the read or write and ends the loop through the catch.
asio::awaitable<void> session(tcp::socket socket, const Replies& replies) {
    asio::steady_timer timer(socket.get_executor());
    std::string data;
    char chunk[8192];
    try {
        for (;;) {
            std::size_t end;
            // The buffer is searched before reading, so a pipelined request left over from the
            // last round is answered without waiting for more bytes.
            while ((end = data.find("\r\n\r\n")) == std::string::npos)
                data.append(chunk, co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable));
            std::string_view line(data.data(), data.find("\r\n"));
            auto sp = line.find(' ');
            // Takes what lies between the first and the last space: in "GET /fast HTTP/1.1" these
            // are at 3 and 9, giving 5 characters from position 4.
            std::string_view target = line.substr(sp + 1, line.rfind(' ') - sp - 1);
            const std::string* out = &replies.missing;
            if (target == "/fast") {
                out = &replies.fast;
            } else if (target == "/d20") {
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
                out = &replies.fast;
            } else if (target == "/big") {
                out = &replies.big;
            } else if (target == "/bomb") {
                out = &replies.bomb;
            }
            // line and target point into data and are invalid from here on; out points into
            // replies and is not affected.
            data.erase(0, end + 4);
            co_await asio::async_write(socket, asio::buffer(*out), asio::use_awaitable);
        }
    } catch (const std::exception&) {
    }
}

std::atomic<long> accepted{0};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Replies& replies) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        ++accepted;
        socket.set_option(tcp::no_delay(true));
        // The session runs on the acceptor's own loop, so a connection stays on the thread that
        // accepted it.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), replies), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_target PORT [THREADS]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
    const Replies replies;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (int i = 0; i < threads; ++i) {
        auto& io = *loops.emplace_back(std::make_unique<asio::io_context>(1));
        auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io));
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        int one = 1;
        // Has to be set on each socket before bind; otherwise the second loop could not bind the
        // same port.
        setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        acceptor.bind(endpoint);
        acceptor.listen(4096);
        asio::co_spawn(io, accept_loop(acceptor, replies), asio::detached);
    }
    // The sockets already listen, so clients that connect before the loops run wait in the
    // backlog. The flush matters when stdout is a pipe.
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::thread> running;
    for (auto& io : loops) running.emplace_back([&io] { io->run(); });
    // Connections accepted so far, whenever the count changed.
    running.emplace_back([] {
        for (long shown = 0;; std::this_thread::sleep_for(std::chrono::seconds(1)))
            if (long now = accepted.load(); now != shown) {
                std::printf("connections %ld\n", shown = now);
                std::fflush(stdout);
            }
    });
    // The reporting thread has no exit, so the process runs until it is killed.
    for (auto& t : running) t.join();
}
