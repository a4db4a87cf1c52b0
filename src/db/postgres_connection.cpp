#include "db/offload.hpp"
#include "db/postgres_connect.hpp"
#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace korvi::db {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Asio registers descriptors edge-triggered and libpq does not always read
// until EAGAIN, so a readiness edge can pass unseen; waking up now and then
// to ask libpq again bounds the cost of such a miss.
constexpr auto kRecheck = std::chrono::milliseconds(100);

// The first line of a libpq message, without the "connection to server at
// ... failed: " lead-in.
std::string first_line(std::string_view message) {
    auto end = message.find('\n');
    std::string_view line = message.substr(0, end);
    if (line.rfind("connection to server", 0) == 0) {
        if (auto at = line.find(" failed: "); at != std::string_view::npos) line = line.substr(at + 9);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

AppError io_error(std::string_view message) {
    return AppError::from_database_error("error communicating with database: " + first_line(message));
}

// Waits until the socket may be ready for `what`, or for the recheck period,
// or until the deadline; returns false once the deadline has passed.
asio::awaitable<bool> wait_socket(asio::posix::stream_descriptor& socket,
                                  asio::posix::descriptor_base::wait_type what,
                                  Clock::time_point deadline = Clock::time_point::max()) {
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    // Data may already wait in the socket (libpq reads in chunks); no edge
    // would come for it.
    pollfd ready{socket.native_handle(),
                 static_cast<short>(what == asio::posix::descriptor_base::wait_read ? POLLIN : POLLOUT), 0};
    if (::poll(&ready, 1, 0) > 0) co_return true;
    asio::steady_timer timer(socket.get_executor(), std::min(deadline, now + kRecheck));
    co_await (socket.async_wait(what, asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return Clock::now() < deadline;
}

// Connection set-up can resolve host names and hash passwords inside libpq:
// both block, so they run here instead of on a network thread.
asio::thread_pool& setup_threads() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

enum class ConnectFailure { refused, timed_out, other };

struct ConnectError {
    ConnectFailure kind;
    std::string text;  // full AppError text for `other`
};

// libpq reports connection failures as text only; the server's own
// rejections carry its severity tag.
ConnectError classify_connect_failure(std::string_view message) {
    for (std::string_view tag : {"FATAL:  ", "ERROR:  "}) {
        if (auto at = message.find(tag); at != std::string_view::npos) {
            auto rest = message.substr(at + tag.size());
            return {ConnectFailure::other,
                    "error returned from database: " + std::string(rest.substr(0, rest.find('\n')))};
        }
    }
    if (message.find("Connection refused") != std::string_view::npos) return {ConnectFailure::refused, {}};
    std::string line = first_line(message);
    // Option values that libpq only checks when it starts (a port that is not a number).
    if (line.rfind("invalid ", 0) == 0 || line.rfind("could not match ", 0) == 0) {
        return {ConnectFailure::other, "error with configuration: " + line};
    }
    // Something answered that does not speak the protocol.
    for (std::string_view sign : {"received invalid response", "expected authentication request", "unexpected message"}) {
        if (line.find(sign) != std::string::npos) {
            return {ConnectFailure::other, "encountered unexpected or invalid data: " + line};
        }
    }
    if (line.rfind("fe_sendauth:", 0) == 0) {
        return {ConnectFailure::other, "error returned from database: " + line};
    }
    if (line.find("SSL") != std::string::npos) {
        return {ConnectFailure::other, "error occurred while attempting to establish a TLS connection: " + line};
    }
    return {ConnectFailure::other, "error communicating with database: " + line};
}

void ignore_notice(void*, const char*) {}

// A path that names no file: libpq then quietly skips the password file and
// the default client certificate and key of the account the server runs as.
// (Empty values would not do: libpq treats them as unset.)
constexpr const char* kNoFile = "/nonexistent/korvi-no-client-certificate";

struct DescriptorGuard {
    asio::posix::stream_descriptor& socket;
    ~DescriptorGuard() {
        if (socket.is_open()) socket.release();
    }
};

// One attempt; the connection or what went wrong.
asio::awaitable<std::pair<PGconn*, ConnectError>> try_connect(const asio::any_io_executor& executor,
                                                              const std::string& url,
                                                              bool ignore_local_credentials,
                                                              Clock::time_point deadline) {
    // Keywords before "dbname" are defaults the URL may override; those after it win.
    static const char* const kPlainKeywords[] = {"dbname", nullptr};
    static const char* const kGuardedKeywords[] = {"sslcert", "sslkey", "dbname", "passfile", "gssencmode", nullptr};
    const char* plain_values[] = {url.c_str(), nullptr};
    // gssencmode: no Kerberos tickets of the server account for a client's host.
    const char* guarded_values[] = {kNoFile, kNoFile, url.c_str(), kNoFile, "disable", nullptr};
    const char* const* keywords = ignore_local_credentials ? kGuardedKeywords : kPlainKeywords;
    const char* const* values = ignore_local_credentials ? guarded_values : plain_values;
    PGconn* conn = co_await run_blocking(setup_threads(), [&] { return PQconnectStartParams(keywords, values, 1); });
    if (conn == nullptr) co_return std::pair{nullptr, ConnectError{ConnectFailure::other, "error communicating with database: out of memory"}};
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);

    PostgresPollingStatusType status =
        PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        // libpq may move to another socket between steps (next address, TLS retry).
        if (PQsocket(conn) < 0) {
            ConnectError error = classify_connect_failure(PQerrorMessage(conn));
            PQfinish(conn);
            co_return std::pair{nullptr, std::move(error)};
        }
        asio::posix::stream_descriptor socket(executor, PQsocket(conn));
        DescriptorGuard guard{socket};
        bool in_time = co_await wait_socket(socket,
                                            status == PGRES_POLLING_READING
                                                ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write,
                                            deadline);
        socket.release();
        if (!in_time) {
            PQfinish(conn);
            co_return std::pair{nullptr, ConnectError{ConnectFailure::timed_out, {}}};
        }
        status = co_await run_blocking(setup_threads(), [&] { return PQconnectPoll(conn); });
    }
    if (status == PGRES_POLLING_FAILED) {
        ConnectError error = classify_connect_failure(PQerrorMessage(conn));
        PQfinish(conn);
        co_return std::pair{nullptr, std::move(error)};
    }
    if (PQsetnonblocking(conn, 1) != 0) {
        ConnectError error{ConnectFailure::other, "error communicating with database: " + first_line(PQerrorMessage(conn))};
        PQfinish(conn);
        co_return std::pair{nullptr, std::move(error)};
    }
    co_return std::pair{conn, ConnectError{}};
}

std::string encode_double(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

}  // namespace

// ---- PgRows ---------------------------------------------------------------

PgRows::PgRows(pg_result* result) : result_(result, PQclear) {
    int n = PQnfields(result);
    columns_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) columns_.emplace_back(PQfname(result, i));
}

std::optional<std::size_t> PgRows::column_index(std::string_view name) const {
    auto it = std::find(columns_.begin(), columns_.end(), name);
    if (it == columns_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - columns_.begin());
}

std::size_t PgRows::size() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }

bool PgRows::is_null(std::size_t row, std::size_t col) const {
    return PQgetisnull(result_.get(), static_cast<int>(row), static_cast<int>(col)) != 0;
}

std::string_view PgRows::text(std::size_t row, std::size_t col) const {
    int r = static_cast<int>(row), c = static_cast<int>(col);
    return {PQgetvalue(result_.get(), r, c), static_cast<std::size_t>(PQgetlength(result_.get(), r, c))};
}

unsigned PgRows::type_oid(std::size_t col) const {
    return static_cast<unsigned>(PQftype(result_.get(), static_cast<int>(col)));
}

std::int64_t PgRows::rows_affected() const {
    if (!result_) return 0;
    const char* n = PQcmdTuples(result_.get());
    return n[0] == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

// ---- PgConnection ---------------------------------------------------------

struct PgConnection::Socket {
    asio::posix::stream_descriptor descriptor;
};

PgConnection::PgConnection(pg_conn* conn, const asio::any_io_executor& executor)
    : conn_(conn),
      socket_(std::make_unique<Socket>(Socket{asio::posix::stream_descriptor(executor, PQsocket(conn))})),
      opened_at_(Clock::now()),
      last_used_(opened_at_) {}

PgConnection::~PgConnection() {
    // libpq owns the descriptor and closes it in PQfinish.
    if (socket_->descriptor.is_open()) socket_->descriptor.release();
    PQfinish(conn_);
}

bool PgConnection::reusable() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void PgConnection::fail_io() {
    broken_ = true;
    throw io_error(PQerrorMessage(conn_));
}

asio::awaitable<void> PgConnection::flush() {
    for (;;) {
        int r = PQflush(conn_);
        if (r == 0) co_return;
        if (r < 0) fail_io();
        co_await wait_socket(socket_->descriptor, asio::posix::descriptor_base::wait_write);
        // The server may answer while we still send; libpq wants that read first.
        if (PQconsumeInput(conn_) == 0) fail_io();
    }
}

asio::awaitable<PgRows> PgConnection::collect_result() {
    PgRows rows;
    std::optional<AppError> error;
    for (;;) {
        while (PQisBusy(conn_)) {
            co_await wait_socket(socket_->descriptor, asio::posix::descriptor_base::wait_read);
            if (PQconsumeInput(conn_) == 0) fail_io();
        }
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) break;
        switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            rows = PgRows(result);
            break;
        case PGRES_FATAL_ERROR: {
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            if (!error) {
                if (primary != nullptr && sqlstate != nullptr) {
                    error = AppError::from_database_error(std::string("error returned from database: ") + primary);
                } else {
                    error = io_error(PQresultErrorMessage(result));
                }
            }
            PQclear(result);
            break;
        }
        case PGRES_BAD_RESPONSE:
            if (!error) {
                error = AppError::from_database_error("encountered unexpected or invalid data: " +
                                                      first_line(PQresultErrorMessage(result)));
            }
            broken_ = true;
            PQclear(result);
            break;
        default:
            // COPY and other streaming modes are never started by this system.
            if (!error) {
                error = AppError::from_database_error(
                    "encountered unexpected or invalid data: unsupported result status " +
                    std::string(PQresStatus(PQresultStatus(result))));
            }
            broken_ = true;
            PQclear(result);
            break;
        }
        if (PQstatus(conn_) == CONNECTION_BAD) {
            broken_ = true;
            break;
        }
    }
    touch();
    if (error) throw *error;
    co_return rows;
}

asio::awaitable<PgRows> PgConnection::query(std::string_view sql, const SqlParams& params) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        throw AppError::from_database_error("error communicating with database: connection is closed");
    }
    std::string statement(sql);
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam& p = params[i];
        if (std::holds_alternative<std::monostate>(p)) continue;
        if (auto* b = std::get_if<bool>(&p)) {
            texts[i] = *b ? "true" : "false";
        } else if (auto* n = std::get_if<std::int64_t>(&p)) {
            texts[i] = std::to_string(*n);
        } else if (auto* d = std::get_if<double>(&p)) {
            texts[i] = encode_double(*d);
        } else {
            texts[i] = std::get<std::string>(p);
            // Text parameters end at the first NUL; never send a cut value.
            if (texts[i].find('\0') != std::string::npos) {
                throw AppError::from_database_error(
                    "error occurred while encoding a value: text contains a NUL character");
            }
        }
        values[i] = texts[i].c_str();
    }
    if (PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) == 0) {
        if (PQstatus(conn_) == CONNECTION_BAD) fail_io();
        throw AppError::from_database_error("error occurred while encoding a value: " +
                                            first_line(PQerrorMessage(conn_)));
    }
    co_await flush();
    co_return co_await collect_result();
}

asio::awaitable<PgRows> PgConnection::execute_simple(std::string_view sql) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        throw AppError::from_database_error("error communicating with database: connection is closed");
    }
    std::string statement(sql);
    if (PQsendQuery(conn_, statement.c_str()) == 0) fail_io();
    co_await flush();
    co_return co_await collect_result();
}

asio::awaitable<bool> PgConnection::ping() {
    try {
        co_await execute_simple("");
        co_return reusable();
    } catch (const AppError&) {
        broken_ = true;
        co_return false;
    }
}

// ---- opening --------------------------------------------------------------

namespace detail {

asio::awaitable<std::unique_ptr<PgConnection>> open_connection(const asio::any_io_executor& executor,
                                                               const std::string& url,
                                                               bool ignore_local_credentials,
                                                               Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        auto [conn, error] = co_await try_connect(executor, url, ignore_local_credentials, deadline);
        if (conn != nullptr) co_return std::make_unique<PgConnection>(conn, executor);
        if (error.kind == ConnectFailure::other) throw AppError::from_database_error(error.text);
        auto now = Clock::now();
        if (error.kind == ConnectFailure::timed_out || now >= deadline) {
            throw AppError::from_database_error(kPoolTimedOut);
        }
        asio::steady_timer timer(executor, std::min(now + pause, deadline));
        co_await timer.async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

}  // namespace detail
}  // namespace korvi::db
