#include "utils/offload.hpp"
#include "db/postgres_connection.hpp"
#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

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
#include <mutex>

namespace korvi::db {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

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

// Waits until the socket may be ready for `what` or until the deadline;
// returns false once the deadline has passed. (Asio re-arms the descriptor at
// every wait, so readiness that came before the wait is not missed.)
asio::awaitable<bool> wait_socket(asio::posix::stream_descriptor& socket,
                                  asio::posix::descriptor_base::wait_type what, Clock::time_point deadline) {
    if (Clock::now() >= deadline) co_return false;
    asio::steady_timer timer(socket.get_executor(), deadline);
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
    PGconn* conn = co_await util::run_blocking(setup_threads(),
                                               [&] { return PQconnectStartParams(keywords, values, 1); });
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
        status = co_await util::run_blocking(setup_threads(), [&] { return PQconnectPoll(conn); });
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

namespace detail {

// The deadline of the statement running now. The timer's handler may run on
// another thread than the statement; the lock keeps it from shutting down a
// socket that libpq has closed (and the system has given to someone else).
struct PgConnection::Watch {
    explicit Watch(int socket) : fd(socket) {}
    std::mutex mutex;
    const int fd;
    std::uint64_t statement = 0;
    bool running = false;
    bool fired = false;
};

PgConnection::PgConnection(pg_conn* conn, std::chrono::milliseconds statement_timeout)
    : conn_(conn),
      watch_(std::make_shared<Watch>(PQsocket(conn))),
      statement_timeout_(statement_timeout),
      opened_at_(Clock::now()),
      last_used_(opened_at_) {}

PgConnection::~PgConnection() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->running = false;
    }
    detach();
    PQfinish(conn_);
}

bool PgConnection::reusable() const {
    return !broken_ && !in_flight_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void PgConnection::attach(const asio::any_io_executor& executor) {
    detach();
    socket_.emplace(executor, PQsocket(conn_));
    timer_.emplace(executor);
}

void PgConnection::detach() {
    // libpq owns the descriptor and closes it in PQfinish.
    if (socket_ && socket_->is_open()) socket_->release();
    socket_.reset();
    timer_.reset();
}

void PgConnection::fail_io() {
    broken_ = true;
    throw io_error(PQerrorMessage(conn_));
}

void PgConnection::check_open() {
    if (broken_ || !socket_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        throw AppError::from_database_error("error communicating with database: connection is closed");
    }
}

void PgConnection::set_pipeline(bool on) {
    if (pipeline_ == on) return;
    if ((on ? PQenterPipelineMode(conn_) : PQexitPipelineMode(conn_)) == 0) fail_io();
    pipeline_ = on;
}

void PgConnection::arm_deadline() {
    in_flight_ = true;
    std::uint64_t statement = 0;
    {
        std::lock_guard lock(watch_->mutex);
        statement = ++watch_->statement;
        watch_->running = true;
        watch_->fired = false;
    }
    timer_->expires_after(statement_timeout_);
    timer_->async_wait([watch = watch_, statement](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(watch->mutex);
        if (!watch->running || watch->statement != statement) return;
        // Never PQcancel here: it blocks. A shut-down socket ends every wait
        // on it at once, and the connection is thrown away after.
        ::shutdown(watch->fd, SHUT_RDWR);
        watch->fired = true;
    });
}

bool PgConnection::disarm_deadline() {
    bool fired = false;
    {
        std::lock_guard lock(watch_->mutex);
        watch_->running = false;
        fired = watch_->fired;
    }
    timer_->cancel();
    in_flight_ = false;
    if (fired) broken_ = true;
    return fired;
}

asio::awaitable<void> PgConnection::wait(bool for_write) {
    // Asio re-arms the descriptor at every wait, so data that libpq left
    // unread in the socket is seen at once.
    co_await socket_->async_wait(for_write ? asio::posix::descriptor_base::wait_write
                                          : asio::posix::descriptor_base::wait_read,
                                asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> PgConnection::flush() {
    for (;;) {
        int r = PQflush(conn_);
        if (r == 0) co_return true;
        if (r < 0) co_return false;
        co_await wait(true);
        // The server may answer while we still send; libpq wants that read first.
        if (PQconsumeInput(conn_) == 0) co_return false;
    }
}

void PgConnection::bind_values(const SqlParams& params) {
    texts_.resize(params.size());
    values_.assign(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const SqlParam& p = params[i];
        if (std::holds_alternative<std::monostate>(p)) continue;
        if (auto* b = std::get_if<bool>(&p)) {
            values_[i] = *b ? "true" : "false";
        } else if (auto* n = std::get_if<std::int64_t>(&p)) {
            texts_[i] = std::to_string(*n);
            values_[i] = texts_[i].c_str();
        } else if (auto* d = std::get_if<double>(&p)) {
            texts_[i] = encode_double(*d);
            values_[i] = texts_[i].c_str();
        } else {
            const std::string& text = std::get<std::string>(p);
            // Text parameters end at the first NUL; never send a cut value.
            if (text.find('\0') != std::string::npos) {
                throw AppError::from_database_error(
                    "error occurred while encoding a value: text contains a NUL character");
            }
            values_[i] = text.c_str();
        }
    }
}

namespace {

AppError statement_error(PGresult* result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (primary != nullptr && sqlstate != nullptr) {
        return AppError::from_database_error(std::string("error returned from database: ") + primary);
    }
    return io_error(PQresultErrorMessage(result));
}

AppError unexpected_result(PGresult* result) {
    if (PQresultStatus(result) == PGRES_BAD_RESPONSE) {
        return AppError::from_database_error("encountered unexpected or invalid data: " +
                                             first_line(PQresultErrorMessage(result)));
    }
    // COPY and other streaming modes are never started by this system.
    return AppError::from_database_error("encountered unexpected or invalid data: unsupported result status " +
                                         std::string(PQresStatus(PQresultStatus(result))));
}

// The server refused a prepared statement because the columns it returns
// changed since (a table altered underneath it); nothing was run.
bool stale_plan(PGresult* result) {
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* origin = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
    return sqlstate != nullptr && origin != nullptr && std::string_view(sqlstate) == "0A000" &&
           std::string_view(origin) == "RevalidateCachedQuery";
}

AppError timed_out(std::chrono::milliseconds deadline) {
    return AppError::from_database_error("error communicating with database: statement timed out after " +
                                         std::to_string(deadline.count()) + " ms");
}

}  // namespace

asio::awaitable<PgRows> PgConnection::query(std::string_view sql, const SqlParams& params) {
    std::optional<PgRows> rows = co_await exchange(sql, params, false);
    co_return std::move(*rows);
}

asio::awaitable<std::optional<PgRows>> PgConnection::query_after_test(std::string_view sql,
                                                                      const SqlParams& params) {
    return exchange(sql, params, true);
}

asio::awaitable<std::optional<PgRows>> PgConnection::exchange(std::string_view sql, const SqlParams& params,
                                                              bool test_first) {
    check_open();
    bind_values(params);
    set_pipeline(true);
    const int count = static_cast<int>(values_.size());

    // At most once more, when a prepared form went stale.
    for (bool again = false;; again = true) {
        // Sent in one go: [the hand-out test: an empty statement] [prepare,
        // first use only] run, sync. (A sync as the test would go out in a
        // packet of its own: libpq flushes at every sync.)
        enum class Step { test, prepare, run, sync };
        Step steps[4];
        int total = 0;
        std::string text;
        std::string fresh_name;
        const char* name = nullptr;
        if (auto known = prepared_.find(sql); known != prepared_.end()) {
            name = known->second.c_str();
        } else {
            text.assign(sql);
            if (prepared_.size() < kPreparedPerConnection) {
                fresh_name = "korvi_" + std::to_string(++names_);
                name = fresh_name.c_str();
            }
        }
        bool sent = true;
        if (test_first) {
            steps[total++] = Step::test;
            sent = PQsendQueryParams(conn_, "", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        }
        if (sent && !fresh_name.empty()) {
            steps[total++] = Step::prepare;
            sent = PQsendPrepare(conn_, name, text.c_str(), count, nullptr) == 1;
        }
        steps[total++] = Step::run;
        if (sent) {
            sent = name != nullptr
                       ? PQsendQueryPrepared(conn_, name, count, values_.data(), nullptr, nullptr, 0) == 1
                       : PQsendQueryParams(conn_, text.c_str(), count, nullptr, values_.data(), nullptr, nullptr,
                                           0) == 1;
        }
        steps[total++] = Step::sync;
        if (sent) sent = PQpipelineSync(conn_) == 1;
        if (!sent) {
            // Part of an exchange is queued: this connection cannot go on.
            broken_ = true;
            if (PQstatus(conn_) == CONNECTION_BAD) {
                if (test_first) co_return std::nullopt;
                fail_io();
            }
            throw AppError::from_database_error("error occurred while encoding a value: " +
                                                first_line(PQerrorMessage(conn_)));
        }

        arm_deadline();
        bool io_failed = !co_await flush();
        int at = 0;
        PgRows rows;
        std::optional<AppError> error;
        bool stale = false;
        while (!io_failed && at < total) {
            if (PQisBusy(conn_)) {
                co_await wait(false);
                if (PQconsumeInput(conn_) == 0) io_failed = true;
                continue;
            }
            PGresult* result = PQgetResult(conn_);
            const Step step = steps[at];
            if (result == nullptr) {
                // The end of one command's results; syncs have none.
                if (step == Step::test && !tested_) {
                    io_failed = true;
                    break;
                }
                if (step == Step::sync) {
                    if (!error) error = AppError::from_database_error(
                                    "encountered unexpected or invalid data: result missing in pipeline");
                    broken_ = true;
                    break;
                }
                ++at;
                continue;
            }
            const ExecStatusType status = PQresultStatus(result);
            if (step == Step::test) {
                PQclear(result);
                // Whatever came first was no answer to the test: the
                // connection broke while it was idle.
                if (status != PGRES_EMPTY_QUERY) {
                    io_failed = true;
                    break;
                }
                tested_ = true;
                continue;
            }
            if (step == Step::sync) {
                PQclear(result);
                if (status != PGRES_PIPELINE_SYNC) {
                    if (!error) error = AppError::from_database_error(
                                    "encountered unexpected or invalid data: result out of order in pipeline");
                    broken_ = true;
                    break;
                }
                ++at;
                continue;
            }
            switch (status) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                if (step == Step::prepare) {
                    prepared_.emplace(std::move(text), std::move(fresh_name));
                    PQclear(result);
                } else {
                    rows = PgRows(result);
                }
                break;
            case PGRES_PIPELINE_ABORTED:
                // After a failed prepare: its error stands for both.
                PQclear(result);
                break;
            case PGRES_FATAL_ERROR:
                if (!error) error = statement_error(result);
                stale = stale || stale_plan(result);
                PQclear(result);
                break;
            default:
                if (!error) error = unexpected_result(result);
                broken_ = true;
                PQclear(result);
                break;
            }
            if (PQstatus(conn_) == CONNECTION_BAD) io_failed = true;
        }
        const bool late = disarm_deadline();
        touch();
        if (at < total) {
            broken_ = true;
            if (late) throw timed_out(statement_timeout_);
            if (io_failed && test_first && at == 0) co_return std::nullopt;
            if (error) throw *error;
            throw io_error(PQerrorMessage(conn_));
        }
        if (stale && name != nullptr) {
            // The server keeps refusing that form; prepare it anew next time,
            // and now when nothing else was lost with the failure.
            if (auto known = prepared_.find(sql); known != prepared_.end()) prepared_.erase(known);
            if (!again && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
                test_first = false;
                continue;
            }
        }
        if (error) throw *error;
        co_return std::move(rows);
    }
}

asio::awaitable<PgRows> PgConnection::execute_simple(std::string_view sql) {
    check_open();
    set_pipeline(false);
    std::string statement(sql);
    if (PQsendQuery(conn_, statement.c_str()) == 0) fail_io();
    arm_deadline();
    bool io_failed = !co_await flush();
    PgRows rows;
    std::optional<AppError> error;
    while (!io_failed) {
        if (PQisBusy(conn_)) {
            co_await wait(false);
            if (PQconsumeInput(conn_) == 0) io_failed = true;
            continue;
        }
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) break;
        switch (PQresultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            rows = PgRows(result);
            break;
        case PGRES_FATAL_ERROR:
            if (!error) error = statement_error(result);
            PQclear(result);
            break;
        default:
            if (!error) error = unexpected_result(result);
            broken_ = true;
            PQclear(result);
            break;
        }
        if (PQstatus(conn_) == CONNECTION_BAD) io_failed = true;
    }
    const bool late = disarm_deadline();
    touch();
    if (io_failed) {
        broken_ = true;
        if (late) throw timed_out(statement_timeout_);
        if (error) throw *error;
        fail_io();
    }
    if (error) throw *error;
    tested_ = true;
    co_return rows;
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

}  // namespace detail

// ---- opening --------------------------------------------------------------

namespace detail {

asio::awaitable<std::unique_ptr<PgConnection>> open_connection(const asio::any_io_executor& executor,
                                                               const std::string& url,
                                                               const PgPoolSettings& settings,
                                                               Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        auto [conn, error] = co_await try_connect(executor, url, settings.ignore_local_credentials, deadline);
        if (conn != nullptr) co_return std::make_unique<PgConnection>(conn, settings.statement_timeout);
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
