#include "utils/offload.hpp"
#include "db/postgres_connection.hpp"
#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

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
// socket that has been closed since (and the system has given to someone else).
struct PgConnection::Watch {
    std::mutex mutex;
    int fd = -1;  // the attached duplicate of libpq's socket
    std::uint64_t statement = 0;
    bool running = false;
    bool fired = false;
};

PgConnection::PgConnection(pg_conn* conn, std::chrono::milliseconds statement_timeout)
    : conn_(conn),
      watch_(std::make_shared<Watch>()),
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
    // A duplicate of libpq's socket: libpq closes its own when the connection
    // fails, and the waits must never reach a number the system reuses.
    const int fd = ::dup(PQsocket(conn_));
    if (fd < 0) {
        broken_ = true;
        return;
    }
    socket_.emplace(executor, fd);
    timer_.emplace(executor);
    std::lock_guard lock(watch_->mutex);
    watch_->fd = fd;
}

void PgConnection::detach() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->fd = -1;
    }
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
        if (!watch->running || watch->statement != statement || watch->fd < 0) return;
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
            values_[i] = std::get<std::string>(p).c_str();
        }
    }
}

}  // namespace detail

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

AppError out_of_step(const char* what) {
    return AppError::from_database_error(std::string("encountered unexpected or invalid data: ") + what);
}

}  // namespace

namespace detail {

void check_values(const SqlParams& params) {
    for (const SqlParam& p : params) {
        // Text parameters end at the first NUL; never send a cut value.
        auto* text = std::get_if<std::string>(&p);
        if (text != nullptr && text->find('\0') != std::string::npos) {
            throw AppError::from_database_error("error occurred while encoding a value: text contains a NUL character");
        }
    }
}

AppError statement_timed_out(std::chrono::milliseconds deadline) {
    return AppError::from_database_error("error communicating with database: statement timed out after " +
                                         std::to_string(deadline.count()) + " ms");
}

AppError connection_failure(std::string_view libpq_message) { return io_error(libpq_message); }

bool PgConnection::send(PgExchange& ex, std::string_view sql, const SqlParams& params, bool test_first) {
    using Step = PgExchange::Step;
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        ex.error = AppError::from_database_error("error communicating with database: connection is closed");
        return false;
    }
    if (!pipeline_) {
        if (PQenterPipelineMode(conn_) == 0) {
            broken_ = true;
            ex.error = io_error(PQerrorMessage(conn_));
            return false;
        }
        pipeline_ = true;
    }
    bind_values(params);
    const int count = static_cast<int>(values_.size());
    if (auto known = prepared_.find(sql); known != prepared_.end()) {
        // While another exchange in flight still prepares it, run it unnamed.
        if (known->second.ready) ex.run_name = known->second.name;
    } else if (prepared_.size() < kPreparedPerConnection) {
        ex.fresh_name = "korvi_" + std::to_string(++names_);
        ex.run_name = ex.fresh_name;
        prepared_.emplace(std::string(sql), Plan{ex.fresh_name, false});
    }
    if (ex.run_name.empty() || !ex.fresh_name.empty()) ex.text.assign(sql);

    // Sent in one go. (A sync as the test would go out in a packet of its
    // own: libpq flushes at every sync.)
    bool sent = true;
    if (test_first) {
        ex.steps[ex.total++] = Step::test;
        sent = PQsendQueryParams(conn_, "", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    }
    if (sent && !ex.fresh_name.empty()) {
        ex.steps[ex.total++] = Step::prepare;
        sent = PQsendPrepare(conn_, ex.fresh_name.c_str(), ex.text.c_str(), count, nullptr) == 1;
    }
    ex.steps[ex.total++] = Step::run;
    if (sent) {
        sent = !ex.run_name.empty()
                   ? PQsendQueryPrepared(conn_, ex.run_name.c_str(), count, values_.data(), nullptr, nullptr, 0) == 1
                   : PQsendQueryParams(conn_, ex.text.c_str(), count, nullptr, values_.data(), nullptr, nullptr, 0) ==
                         1;
    }
    ex.steps[ex.total++] = Step::sync;
    if (sent) sent = PQpipelineSync(conn_) == 1;
    if (!sent) {
        // Part of an exchange is queued: this connection cannot go on.
        broken_ = true;
        ex.error = PQstatus(conn_) == CONNECTION_BAD
                       ? io_error(PQerrorMessage(conn_))
                       : AppError::from_database_error("error occurred while encoding a value: " +
                                                       first_line(PQerrorMessage(conn_)));
        return false;
    }
    return true;
}

void PgConnection::take(PgExchange& ex, PGresult* result) {
    using Step = PgExchange::Step;
    const Step step = ex.steps[ex.at];
    auto forget = [&](const std::string& name) {
        if (name.empty()) return;
        for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
            if (it->second.name == name) {
                prepared_.erase(it);
                return;
            }
        }
    };
    if (result == nullptr) {
        // The end of one command's results; syncs have none.
        if (step == Step::test && !ex.test_passed) {
            ex.test_failed = true;
            return;
        }
        if (step == Step::sync) {
            if (!ex.error) ex.error = out_of_step("result missing in pipeline");
            ex.out_of_step = broken_ = true;
            return;
        }
        ++ex.at;
        return;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (step == Step::test) {
        PQclear(result);
        // Whatever came first was no answer to the test: the connection broke
        // while it was idle.
        if (status != PGRES_EMPTY_QUERY) {
            ex.test_failed = true;
            return;
        }
        ex.test_passed = tested_ = true;
        return;
    }
    if (step == Step::sync) {
        PQclear(result);
        if (status != PGRES_PIPELINE_SYNC) {
            if (!ex.error) ex.error = out_of_step("result out of order in pipeline");
            ex.out_of_step = broken_ = true;
            return;
        }
        ++ex.at;
        return;
    }
    switch (status) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
        if (step == Step::prepare) {
            if (auto known = prepared_.find(ex.text); known != prepared_.end() && known->second.name == ex.fresh_name) {
                known->second.ready = true;
            }
            PQclear(result);
        } else {
            ex.rows = PgRows(result);
        }
        break;
    case PGRES_PIPELINE_ABORTED:
        // After a failed prepare: its error stands for both.
        PQclear(result);
        break;
    case PGRES_FATAL_ERROR:
        if (!ex.error) ex.error = statement_error(result);
        if (step == Step::prepare) forget(ex.fresh_name);
        if (step == Step::run && !ex.run_name.empty() && stale_plan(result)) {
            // The server keeps refusing that form: prepare it anew next time.
            ex.stale = true;
            forget(ex.run_name);
        }
        PQclear(result);
        break;
    default:
        if (!ex.error) ex.error = unexpected_result(result);
        broken_ = true;
        PQclear(result);
        break;
    }
}

int PgConnection::flush_output() { return PQflush(conn_); }
bool PgConnection::read_input() { return PQconsumeInput(conn_) != 0; }
bool PgConnection::answer_ready() { return PQisBusy(conn_) == 0; }
pg_result* PgConnection::next_answer() { return PQgetResult(conn_); }
int PgConnection::socket() const { return PQsocket(conn_); }
bool PgConnection::failed() const { return broken_ || lost(); }
bool PgConnection::lost() const { return PQstatus(conn_) == CONNECTION_BAD; }
std::string PgConnection::failure_text() const { return PQerrorMessage(conn_); }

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
    check_values(params);
    // At most once more, when a prepared form went stale.
    for (bool again = false;; again = true) {
        PgExchange ex;
        if (!send(ex, sql, params, test_first)) {
            if (test_first && PQstatus(conn_) == CONNECTION_BAD) co_return std::nullopt;
            throw *ex.error;
        }
        arm_deadline();
        bool io_failed = !co_await flush();
        while (!io_failed && !ex.done() && !ex.test_failed && !ex.out_of_step) {
            if (PQisBusy(conn_)) {
                co_await wait(false);
                if (PQconsumeInput(conn_) == 0) io_failed = true;
                continue;
            }
            take(ex, PQgetResult(conn_));
            if (PQstatus(conn_) == CONNECTION_BAD) io_failed = true;
        }
        const bool late = disarm_deadline();
        touch();
        if (!ex.done()) {
            broken_ = true;
            if (late) throw statement_timed_out(statement_timeout_);
            if (test_first && !ex.test_passed) co_return std::nullopt;
            if (ex.error) throw *ex.error;
            throw io_error(PQerrorMessage(conn_));
        }
        // Refused as outdated (nothing ran): prepared anew, now when nothing
        // else was lost with the failure.
        if (ex.stale && !again && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
            test_first = false;
            continue;
        }
        if (ex.error) throw *ex.error;
        co_return std::move(ex.rows);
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
        if (late) throw statement_timed_out(statement_timeout_);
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
