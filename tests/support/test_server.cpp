#include "support/test_server.hpp"

#include "support/private_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace korvi::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct TestServer::Impl {
    explicit Impl(int workers) : workers(static_cast<unsigned>(workers)) {}
    http::Workers workers;  // first in, last out: the rest lives on its loops
    tcp::acceptor acceptor{workers.loop(0)};
    std::shared_ptr<http::Handler> handler = std::make_shared<http::Handler>();
};

TestServer::TestServer(http::Handler handler, http::ServerOptions options, int threads)
    : impl_(std::make_unique<Impl>(threads)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    // Listening before the constructor returns lets a test connect at once: the system queues
    // connections until the loops accept them.
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    *impl_->handler = std::move(handler);
    auto slot = impl_->handler;
    http::Handler forward = [slot](http::Request& req) { return (*slot)(req); };
    asio::co_spawn(impl_->workers.loop(0), http::serve(impl_->acceptor, std::move(forward), impl_->workers, options),
                   asio::detached);
    impl_->workers.start();
}

TestServer::~TestServer() {
    impl_->workers.stop();
    impl_->workers.join();
    // The handler (and the state it holds) goes while every loop still exists.
    impl_->handler.reset();
}

// Open connections get the new handler with their next request. The assignment takes no lock, so
// no request may be running meanwhile.
void TestServer::set_handler(http::Handler handler) { *impl_->handler = std::move(handler); }

boost::asio::any_io_executor TestServer::executor() const { return impl_->workers.executor(0); }

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

HttpReply TestServer::request(std::string_view method, std::string_view target, std::string body,
                              std::vector<http::Header> headers) const {
    HttpConnection conn(port_);
    return conn.request(method, target, std::move(body), std::move(headers));
}

// io is never run, as the socket calls all block. buffer lives as long as the connection because a
// read may take in bytes of the next reply.
struct HttpConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::request(std::string_view method, std::string_view target, std::string body,
                                  std::vector<http::Header> headers) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& h : headers) req.insert(h.name, h.value);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    bhttp::write(impl_->socket, req);

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply may announce a length with no body after it; without skip the read would wait
    // for those bytes.
    if (method == "HEAD") parser.skip(true);
    bhttp::read(impl_->socket, impl_->buffer, parser);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.add(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
}

ServerProcess::ServerProcess(const std::string& binary, const Env& env) {
    char tmpl[] = "/tmp/korvi-server-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Run from a link in the folder, so that the .env candidates beside the
    // executable are the folder's too, not the build tree's.
    plant_empty_env_files(dir_);
    const std::filesystem::path program_path = std::filesystem::path(dir_) / "bin" / "korvi_server";
    std::filesystem::create_directories(program_path.parent_path());
    std::error_code link_error;
    std::filesystem::create_hard_link(binary, program_path, link_error);
    if (link_error) std::filesystem::copy_file(binary, program_path);
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> vars = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_};
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = program_path.string();
    char* argv[] = {program.data(), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (chdir(dir_.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
    // exit_code_ is -1 until the child is reaped; after that its pid may belong to another process
    // and must not be killed.
    if (pid_ > 0 && exit_code_ == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Each round checks done, reaps the child if it has ended, waits up to 20 ms for output and drains
// both pipes. Death by a signal is stored as 128 plus its number, so 137 for SIGKILL.
template <class Done>
bool ServerProcess::pump(std::chrono::milliseconds timeout, Done done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (exit_code_ == -1) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        poll(fds, 2, 20);
        char buf[4096];
        bool eof = true;
        for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<std::size_t>(n));
            if (n < 0) eof = false;
        }
        // Exit alone isn't enough, since the last output may still be in the pipes. Once both are
        // at their end nothing more can come, so done decides a last time.
        if (exit_code_ != -1 && eof) return done();
    }
    return true;
}

unsigned short ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
    // The pattern wants the line after the port too, in full, so a port cut off by a partial read
    // can't match.
    static const std::regex line("listening on http://0\\.0\\.0\\.0:(\\d+)\n.*\n");
    std::smatch m;
    if (!pump(timeout, [&] { return std::regex_search(out_, m, line); })) return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
}

// Returns -1 when the time runs out first.
int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    pump(timeout, [&] { return exit_code_ != -1; });
    return exit_code_;
}

// Port 0 lets the system choose; the port is released on return and not reserved for the caller.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace korvi::test
