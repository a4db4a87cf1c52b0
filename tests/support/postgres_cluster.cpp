/*
 * Brings up a private PostgreSQL server for the test process and runs SQL on it through libpq. The
 * first instance() call, under a mutex, clears out abandoned clusters, runs initdb, writes the
 * configuration, starts the server and registers an exit handler that stops it and deletes its
 * folder. The server tools run as child processes through run(), which switches to the postgres
 * user under root, so files made here for the server are handed to that user first. The SQL
 * helpers open a fresh connection for each call.
 */
#include "postgres_cluster.hpp"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvi::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kDirPrefix = "korvi-pg-";

std::string bin(const char* name) { return std::string(kBinDir) + "/" + name; }

bool running_as_root() { return ::geteuid() == 0; }

// Runs argv (as the postgres user when we are root) with stdin closed and
// stdout/stderr appended to `log`; returns the exit status. Output goes to a
// file, not a pipe: pg_ctl leaves the server running with those descriptors.
int run(std::vector<std::string> argv, const std::string& log) {
    // argv is a copy, so the prefix stays local. initdb and the server refuse to run as root.
    if (running_as_root()) {
        argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // The child leaves through _exit when exec fails, so it does not run the exit handlers copied
    // from the parent, and stop_at_exit cannot stop the parent's server. Status 127 then tells the
    // caller that the program did not start.
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait. Without the retry the child would stay unreaped and status
    // would keep its 0, which reads as success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void give_to_postgres(const std::string& path) {
    if (!running_as_root()) return;
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres user to run the test server");
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("could not find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Two digits a byte, high half first: 0xa7 gives a7, and 12 bytes give 24 characters. The result
// needs no escaping in a URL.
std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(rd() & 0xff);
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// A zombie counts as gone: its exit handlers will never run.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Without a readable stat file, signal 0 only probes: any error but ESRCH, such as EPERM,
    // still means that the process exists.
    if (!stat) return ::kill(pid, 0) == 0 || errno != ESRCH;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold some, so the last one counts. In
    // 42 (a) b) Z 1 the state is two characters after it. A line that does not parse counts as
    // alive.
    auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Clusters left behind by test processes that died without running their exit
// handlers (a crash, a kill): stop them so they do not pile up.
void sweep_orphans() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kDirPrefix, 0) != 0) continue;
        // The constructor names its folders prefix, pid, dash, random part: from 4321-aB3dE9 the
        // owner is 4321. A non-numeric owner gives 0 from atoi and is skipped.
        std::string rest = name.substr(std::strlen(kDirPrefix));
        auto dash = rest.find('-');
        if (dash == std::string::npos) continue;
        pid_t owner = static_cast<pid_t>(std::atoi(rest.substr(0, dash).c_str()));
        if (owner <= 0 || process_alive(owner)) continue;
        // A test process of another PID namespace sharing /tmp looks dead from
        // here; only clusters older than any test run are taken for orphans.
        auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
        if (ec || age < std::chrono::minutes(15)) continue;
        std::string dir = entry.path().string();
        if (fs::exists(dir + "/data/postmaster.pid")) {
            run({bin("pg_ctl"), "-D", dir + "/data", "-m", "immediate", "-w", "stop"}, "/dev/null");
        }
        fs::remove_all(dir, ec);
    }
}

struct Conn {
    PGconn* c;
    explicit Conn(std::string_view url) : c(PQconnectdb(std::string(url).c_str())) {
        if (PQstatus(c) != CONNECTION_OK) {
            // The message belongs to the connection and must be copied before PQfinish. The
            // destructor does not run after a throw here, so the constructor has to free the
            // handle itself.
            std::string msg = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("test connection failed: " + msg);
        }
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    }
    ~Conn() { PQfinish(c); }
};

std::mutex g_mutex;
std::unique_ptr<PostgresCluster>* g_cluster = nullptr;  // leaked on purpose; see stop_at_exit
std::string g_start_error;

void stop_at_exit() {
    if (g_cluster != nullptr) g_cluster->reset();
}

}  // namespace

std::string PostgresCluster::unavailable_reason() {
    for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
        if (::access(bin(name).c_str(), X_OK) != 0) {
            return "no PostgreSQL server binary at " + bin(name) +
                   " (install postgresql-15; CI must run these tests)";
        }
    }
    return {};
}

PostgresCluster& PostgresCluster::instance() {
    std::lock_guard lock(g_mutex);
    // A failed start is not tried again: each later call throws the same message at once.
    if (!g_start_error.empty()) throw std::runtime_error(g_start_error);
    if (g_cluster == nullptr) {
        try {
            g_cluster = new std::unique_ptr<PostgresCluster>(new PostgresCluster());
            std::atexit(stop_at_exit);
        } catch (const std::exception& e) {
            g_start_error = e.what();
            throw;
        }
    }
    return **g_cluster;
}

PostgresCluster::PostgresCluster() {
    sweep_orphans();

    // The pid in the name is what sweep_orphans() later reads to see whether the owner still
    // lives. mkdtemp fills in the X characters in place.
    std::string templ = (fs::temp_directory_path() / kDirPrefix).string() +
                        std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    dir_ = templ;
    give_to_postgres(dir_);
    const std::string log = dir_ + "/setup.log";
    const std::string data = dir_ + "/data";

    try {
        password_ = random_hex(12);
        const std::string pwfile = dir_ + "/pw";
        {
            std::ofstream(pwfile) << password_ << "\n";
        }
        give_to_postgres(pwfile);
        {
            std::ofstream(log).flush();
        }
        give_to_postgres(log);

        int rc = run({bin("initdb"), "-D", data, "-U", user_, "--pwfile=" + pwfile,
                      "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                      "--locale=C", "--no-sync", "--no-instructions"},
                     log);
        fs::remove(pwfile);
        // The log text goes into the exception because stop() deletes the folder on the way out.
        if (rc != 0) throw std::runtime_error("initdb failed:\n" + read_file(log));

        // A port found free may be taken before the server binds it: try a few.
        for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
            // The file is rewritten on each attempt with the new port. An empty socket directory
            // leaves TCP as the only way in, and the durability settings are off because the data
            // is thrown away anyway.
            port_ = free_loopback_port();
            {
                std::ofstream conf(data + "/postgresql.auto.conf", std::ios::trunc);
                conf << "listen_addresses = '127.0.0.1'\n"
                     << "port = " << port_ << "\n"
                     << "unix_socket_directories = ''\n"
                     << "max_connections = 100\n"
                     << "shared_buffers = 16MB\n"
                     << "fsync = off\n"
                     << "synchronous_commit = off\n"
                     << "full_page_writes = off\n"
                     << "log_min_messages = warning\n";
            }
            give_to_postgres(data + "/postgresql.auto.conf");
            // -w waits until the server accepts connections, for up to 30 seconds, so
            // create_database() can connect right afterwards.
            rc = run({bin("pg_ctl"), "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "30",
                      "start"},
                     log);
            running_ = rc == 0;
        }
        if (!running_) {
            throw std::runtime_error("pg_ctl start failed:\n" + read_file(log) +
                                     read_file(dir_ + "/server.log"));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the folder has to be removed here.
        stop();
        throw;
    }
    admin_url_ = url_for("postgres");
}

PostgresCluster::~PostgresCluster() { stop(); }

void PostgresCluster::stop() noexcept {
    try {
        if (running_) {
            // Immediate mode skips the clean shutdown, which discarded data does not need.
            // Exceptions from run() are swallowed because the destructor calls this.
            run({bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, "/dev/null");
            running_ = false;
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    } catch (...) {
    }
}

std::string PostgresCluster::url_for(std::string_view database) const {
    return "postgres://" + user_ + ":" + password_ + "@" + host_ + ":" + std::to_string(port_) + "/" +
           std::string(database);
}

std::string PostgresCluster::create_database() {
    static std::atomic<int> counter{0};
    // Process 4321 gets t4321_0, then t4321_1: plain lower-case names that SQL takes unquoted.
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    execute(admin_url_, "CREATE DATABASE " + name);
    return url_for(name);
}

std::string PostgresCluster::database_name(std::string_view url) {
    auto slash = url.rfind('/');
    // For a URL ending in /t7_0?x=1 with the slash at 40, the question mark is at 45, and 45 - 40
    // - 1 = 4 characters are taken: t7_0.
    auto end = url.find('?', slash);
    return std::string(url.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1));
}

void PostgresCluster::execute(std::string_view url, std::string_view sql) const {
    Conn conn(url);
    // Several statements in one string run as one transaction, and only the last result, or the
    // first error, comes back.
    PGresult* r = PQexec(conn.c, std::string(sql).c_str());
    auto status = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("test SQL failed: " + msg);
    }
}

std::string PostgresCluster::query_value(std::string_view url, std::string_view sql) const {
    Conn conn(url);
    PGresult* r = PQexec(conn.c, std::string(sql).c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("test query failed: " + msg);
    }
    std::string out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
}

FrozenProcesses::FrozenProcesses(std::vector<int> pids) : pids_(std::move(pids)) {
    for (int pid : pids_) ::kill(pid, SIGSTOP);
}

FrozenProcesses::~FrozenProcesses() {
    // Without this the processes would stay stopped after the test.
    for (int pid : pids_) ::kill(pid, SIGCONT);
}

}  // namespace korvi::test
