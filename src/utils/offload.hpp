#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvi::util {

// One thread for the file work of opening a database and reading settings
// (vault, conversion, .env reads), so that it never runs on a network thread.
boost::asio::thread_pool& blocking_workers();

// The jobs run_blocking has handed to a pool that have not yet posted their
// result back into this execution context. Whoever destroys the context
// waits for them first (wait_for_returns): a stopped loop does not wait by
// itself, and a job's post into a destroyed loop is a use after free.
class PendingReturns : public boost::asio::execution_context::service {
public:
    using key_type = PendingReturns;
    static inline boost::asio::execution_context::id id;
    explicit PendingReturns(boost::asio::execution_context& context) : service(context) {}

    using Count = std::shared_ptr<std::atomic<std::size_t>>;
    // A job counts itself in and out through its own share of the count: its
    // last step comes after its work guard is gone, when a context whose
    // run() has returned (a test's) may already be destroyed.
    Count count_handle() const { return count_; }
    std::size_t count() const { return count_->load(std::memory_order_acquire); }

private:
    void shutdown() override {}
    Count count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Returns once no job of run_blocking is still on its way back into context.
void wait_for_returns(boost::asio::execution_context& context);

namespace detail {

template <class R>
using OffloadBox = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

}  // namespace detail

// Runs f() on pool and resumes the awaiting coroutine through its own
// executor with f's result or exception. For blocking work (files, SQLite,
// libcurl, name lookups) that must not run on a network thread.
// With g++ 12, pass a named lambda when its captures own memory: a lambda
// temporary inside a co_await expression is destroyed twice (a double free).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    using Box = detail::OffloadBox<R>;
    auto init = [&pool](auto handler, F fn) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        PendingReturns::Count pending = boost::asio::use_service<PendingReturns>(
            boost::asio::query(work.get_executor(), boost::asio::execution::context)).count_handle();
        pending->fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(pool, [handler = std::move(handler), work = std::move(work), fn = std::move(fn),
                                 pending = std::move(pending)]() mutable {
            std::exception_ptr error;
            Box box{};
            {
                // fn dies here, before the caller resumes: it may own the last
                // handle of a pool whose workers are running this very job.
                F local = std::move(fn);
                try {
                    if constexpr (std::is_void_v<R>) {
                        local();
                    } else {
                        box.emplace(local());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // The result and the error travel whole; the work guard goes only
            // after the post has returned: until then the caller's io_context
            // still counts this job, so it cannot run out of work and be
            // destroyed while the post is still waking its thread.
            boost::asio::post(work.get_executor(), [handler = std::move(handler), error = std::move(error),
                                                    box = std::move(box)]() mutable {
                std::move(handler)(error, std::move(box));
            });
            work.reset();
            pending->fetch_sub(1, std::memory_order_release);
        });
    };
    Box box = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Box)>(
        std::move(init), boost::asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*box);
    }
}

}  // namespace korvi::util
