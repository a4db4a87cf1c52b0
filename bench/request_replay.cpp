// Sends a fixed number of requests, each with a token used once, over a
// number of kept-alive HTTP/1.1 connections (one thread each), and prints how
// long they took: for routes that use up what they are given, such as a
// logout, where a load tool that runs for a fixed time would run out.
//
//   request_replay PORT CONNECTIONS METHOD PATH TOKEN_PREFIX FIRST COUNT
//
// Connection c sends the tokens FIRST + c, FIRST + c + CONNECTIONS, ...; any
// reply other than 2xx is counted as a failure. Prints
// "requests N seconds S us_per_request U failures F".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one reply (headers and a Content-Length body); its status, 0 when the
// connection ended.
int read_reply(int fd, std::string& buffer) {
    for (;;) {
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            const int status = std::atoi(buffer.c_str() + 9);
            std::size_t length = 0;
            const auto header = buffer.find("ontent-Length:");
            if (header != std::string::npos && header < end) length = std::strtoul(buffer.c_str() + header + 14, nullptr, 10);
            const std::size_t total = end + 4 + length;
            if (buffer.size() >= total) {
                buffer.erase(0, total);
                return status;
            }
        }
        char chunk[16384];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: request_replay PORT CONNECTIONS METHOD PATH TOKEN_PREFIX FIRST COUNT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long connections = std::atol(argv[2]);
    const std::string method = argv[3], path = argv[4], prefix = argv[5];
    const long first = std::atol(argv[6]), count = std::atol(argv[7]);

    std::vector<int> sockets;
    for (long c = 0; c < connections; ++c) sockets.push_back(connect_to(port));
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (long c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            std::string buffer;
            for (long i = c; i < count; i += connections) {
                const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            prefix + std::to_string(first + i) + "\r\nContent-Length: 0\r\n\r\n";
                if (::write(sockets[static_cast<std::size_t>(c)], request.data(), request.size()) !=
                    static_cast<ssize_t>(request.size())) {
                    ++failures;
                    return;
                }
                const int status = read_reply(sockets[static_cast<std::size_t>(c)], buffer);
                if (status < 200 || status > 299) ++failures;
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("requests %ld seconds %.4f us_per_request %.2f failures %ld\n", count, spent.count(),
                spent.count() * 1e6 / static_cast<double>(count), failures.load());
    for (int fd : sockets) ::close(fd);
    return failures.load() == 0 ? 0 : 1;
}
