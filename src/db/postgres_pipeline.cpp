#include "db/postgres_pipeline.hpp"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvi::db::detail {

namespace asio = boost::asio;

namespace {

void set_cork(int fd, bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

PgReader::PgReader(const asio::any_io_executor& executor, int fd)
    : strand(asio::make_strand(executor)), socket(strand), timer(strand) {
    if (fd >= 0) socket.assign(fd);
}

void PgReader::close() {
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
}

PgSlot::PgSlot(std::unique_ptr<PgConnection> connection)
    : opened_at(connection->opened_at()), last_used(connection->last_used()), conn(std::move(connection)) {}

PgSlot::Sent PgSlot::send(const std::shared_ptr<PgPending>& pending, std::string_view sql, const SqlParams& params,
                          std::chrono::milliseconds statement_timeout, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    if (closed) return Sent::closed;
    const bool test = needs_test;
    if (!corked && !in_flight.empty()) {
        // The server is busy with those: this one can wait for the others
        // this loop sends before it goes round, and all leave in one packet.
        corked = true;
        set_cork(conn->socket(), true);
        asio::post(executor, [self = shared_from_this()] {
            std::lock_guard lock(self->mutex);
            if (!self->corked) return;
            self->corked = false;
            if (!self->closed) set_cork(self->conn->socket(), false);
        });
    }
    if (!conn->send(pending->exchange, sql, params, test)) {
        closed = true;
        // Wakes the reader, which fails what is in flight.
        if (auto r = reader.lock(); r && r->socket.is_open()) ::shutdown(r->socket.native_handle(), SHUT_RDWR);
        // Its sync never reached the server whole, so nothing of it was
        // committed: it may go again on another connection.
        pending->resend = conn->lost();
        pending->error = pending->exchange.error;
        return Sent::refused;
    }
    needs_test = false;
    pending->deadline = PgClock::now() + statement_timeout;
    in_flight.push_back(pending);
    // libpq sends at every sync; what the socket did not take goes out when it has room.
    if (auto r = reader.lock(); r && !r->writing && conn->flush_output() == 1) {
        r->writing = true;
        asio::post(r->strand, [self = shared_from_this(), r] { self->flush_when_writable(r); });
    }
    return Sent::ok;
}

std::shared_ptr<PgReader> PgSlot::start_reader(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    const int fd = closed ? -1 : ::dup(conn->socket());
    auto r = std::make_shared<PgReader>(executor, fd);
    r->writing = true;  // the first look at the socket flushes
    reader = r;
    return r;
}

void PgSlot::stop_reader() {
    std::lock_guard lock(mutex);
    if (auto r = reader.lock()) r->stopped = true;
    reader.reset();
    needs_test = true;
    if (corked && !closed) set_cork(conn->socket(), false);
    corked = false;
}

bool PgSlot::linger_or_stop(PgClock::time_point now, PgClock::time_point until) {
    {
        std::lock_guard lock(mutex);
        auto r = reader.lock();
        if (r && !r->lingering) {
            r->lingering = true;
            r->linger_until = until;
            return false;
        }
        if (r && now < r->linger_until) return false;
    }
    stop_reader();
    return true;
}

std::vector<std::shared_ptr<PgPending>> PgSlot::abandon() {
    std::lock_guard lock(mutex);
    closed = true;
    if (auto r = reader.lock()) r->stopped = true;
    reader.reset();
    std::vector<std::shared_ptr<PgPending>> left(in_flight.begin(), in_flight.end());
    in_flight.clear();
    for (auto& p : left) {
        p->error = AppError::from_database_error("error communicating with database: connection is closed");
    }
    return left;
}

void PgSlot::wake_reader() {
    std::lock_guard lock(mutex);
    if (auto r = reader.lock()) asio::post(r->strand, [r] { r->socket.cancel(); });
}

void PgSlot::flush_when_writable(const std::shared_ptr<PgReader>& r) {
    std::lock_guard lock(mutex);
    r->writing = false;
    if (r->stopped || closed || !r->socket.is_open()) return;
    const int left = conn->flush_output();
    if (left < 0) {
        ::shutdown(r->socket.native_handle(), SHUT_RDWR);
        return;
    }
    if (left == 0) return;
    r->writing = true;
    r->socket.async_wait(asio::posix::descriptor_base::wait_write,
                         [self = shared_from_this(), r](const boost::system::error_code& ec) {
                             if (ec) {
                                 std::lock_guard lock(self->mutex);
                                 r->writing = false;
                                 return;
                             }
                             self->flush_when_writable(r);
                         });
}

void PgSlot::watch_deadline(const std::shared_ptr<PgReader>& r, std::chrono::milliseconds statement_timeout) {
    PgClock::time_point at;
    {
        std::lock_guard lock(mutex);
        if (!in_flight.empty()) {
            at = in_flight.front()->deadline;
        } else {
            at = r->lingering ? r->linger_until : PgClock::now() + statement_timeout;
        }
    }
    arm_deadline(r, at, statement_timeout);
}

void PgSlot::arm_deadline(const std::shared_ptr<PgReader>& r, PgClock::time_point at,
                          std::chrono::milliseconds statement_timeout) {
    // Deadlines follow the order of sending, so the oldest statement's comes
    // first; the timer wakes at it and then at the next oldest.
    r->timer.expires_at(at);
    r->timer.async_wait([self = shared_from_this(), r, statement_timeout](const boost::system::error_code& ec) {
        if (ec) return;
        PgClock::time_point next;
        {
            std::lock_guard lock(self->mutex);
            if (r->stopped) return;
            const auto now = PgClock::now();
            if (!self->in_flight.empty() && self->in_flight.front()->deadline <= now) {
                // Never PQcancel here: it blocks. A shut-down socket ends the
                // reader's wait at once, and the connection is thrown away.
                r->timed_out = true;
                if (r->socket.is_open()) ::shutdown(r->socket.native_handle(), SHUT_RDWR);
                return;
            }
            next = self->in_flight.empty() ? now + statement_timeout : self->in_flight.front()->deadline;
            if (self->in_flight.empty() && r->lingering) {
                // Time to ask the pool whether the reader may stop now.
                if (now >= r->linger_until) r->socket.cancel();
                else next = std::min(next, r->linger_until);
            }
        }
        self->arm_deadline(r, next, statement_timeout);
    });
}

PgSlot::Answers PgSlot::collect(PgReader& r, std::chrono::milliseconds statement_timeout) {
    Answers answers;
    std::lock_guard lock(mutex);
    bool ok = !closed && !r.timed_out && r.socket.is_open() && conn->read_input();
    while (ok && !in_flight.empty() && conn->answer_ready()) {
        PgPending& p = *in_flight.front();
        conn->take(p.exchange, conn->next_answer());
        if (p.exchange.test_failed || p.exchange.out_of_step) {
            ok = false;
            break;
        }
        if (p.exchange.done()) {
            if (p.exchange.stale) {
                p.resend = true;  // refused before it ran: prepared anew on the next try
                p.error = std::move(p.exchange.error);
            } else if (p.exchange.error) {
                p.error = std::move(p.exchange.error);
            } else {
                p.rows = std::move(p.exchange.rows);
            }
            answers.done.push_back(std::move(in_flight.front()));
            in_flight.pop_front();
        }
        if (conn->failed()) ok = false;
    }
    if (ok && conn->failed()) ok = false;
    if (ok) {
        if (!answers.done.empty()) r.lingering = false;
        if (!r.writing && conn->flush_output() == 1) {
            r.writing = true;
            asio::post(r.strand, [self = shared_from_this(), weak = reader] {
                if (auto reader = weak.lock()) self->flush_when_writable(reader);
            });
        }
        return answers;
    }

    // Every statement in flight fails with the connection. Behind a hand-out
    // test that got no answer nothing ran, so those may be sent again.
    closed = true;
    answers.broken = true;
    const bool never_ran = !r.timed_out && !in_flight.empty() && in_flight.front()->exchange.has_test() &&
                           !in_flight.front()->exchange.test_passed;
    const std::string failure = conn->failure_text();
    for (std::size_t i = 0; i < in_flight.size(); ++i) {
        PgPending& p = *in_flight[i];
        if (r.timed_out) {
            p.error = statement_timed_out(statement_timeout);
        } else if (i == 0 && p.exchange.error) {
            p.error = std::move(p.exchange.error);
        } else {
            p.error = connection_failure(failure);
        }
        p.resend = never_ran;
        answers.done.push_back(std::move(in_flight[i]));
    }
    in_flight.clear();
    return answers;
}

}  // namespace korvi::db::detail
