#include "db/postgres_pipeline.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace korvi::db::detail {

namespace asio = boost::asio;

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
                          std::chrono::milliseconds statement_timeout) {
    std::lock_guard lock(mutex);
    if (closed) return Sent::closed;
    const bool test = needs_test;
    if (!conn->send(pending->exchange, sql, params, test)) {
        closed = true;
        // Wakes the reader, which fails what is in flight.
        if (reader && reader->socket.is_open()) ::shutdown(reader->socket.native_handle(), SHUT_RDWR);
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
    if (reader && !reader->writing && conn->flush_output() == 1) {
        reader->writing = true;
        asio::post(reader->strand, [self = shared_from_this(), r = reader] { self->flush_when_writable(r); });
    }
    return Sent::ok;
}

std::shared_ptr<PgReader> PgSlot::start_reader(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    const int fd = closed ? -1 : ::dup(conn->socket());
    reader = std::make_shared<PgReader>(executor, fd);
    reader->writing = true;  // the first look at the socket flushes
    return reader;
}

void PgSlot::stop_reader() {
    std::lock_guard lock(mutex);
    if (reader) reader->stopped = true;
    reader.reset();
    needs_test = true;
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
        at = in_flight.empty() ? PgClock::now() + statement_timeout : in_flight.front()->deadline;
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
        if (!r.writing && conn->flush_output() == 1) {
            r.writing = true;
            asio::post(r.strand, [self = shared_from_this(), reader = reader] {
                if (reader) self->flush_when_writable(reader);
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
