#pragma once

// The task runtime: one worker pool that runs every task, and one pool for blocking work.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "util/asio.h"
#include "util/thread_start.h"

namespace velmora::util {

// The multi-threaded worker pool that runs every task: one thread per core, at least two.
// Created on first use and never destroyed, so the process can end with work in flight.
asio::thread_pool& worker_pool();
asio::any_io_executor worker_executor();
// Starts the worker pool's threads now, for a program that cannot run without them to fail at its
// start with "cannot start a thread: …" rather than at its first task.
std::expected<void, std::string> start_worker_pool();

// Starts a detached task on the worker pool; it runs to its end.
void spawn(asio::awaitable<void> task);
// The same on `executor`; an exception escaping the task is a broken invariant either way.
void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task);

// Waits about `microseconds` on the CPU without reading the clock, for a thread that watches for
// work a moment before it sleeps.
void spin_wait(unsigned microseconds);
// Whether a thread of the blocking pool has been woken or started for a job and has not yet begun
// it. A scheduler may put such a thread on its waker's processor, behind the waker: a thread that
// watches for work then gives way instead of spinning, so that the job runs at once.
bool blocking_threads_on_their_way();

// How long a blocking job may hold its thread.
enum class BlockingKind {
  brief,           // a file-system step and the like: shares a few threads, as many as the cores
  may_block_long,  // reading the process table and the like: has threads of its own to block
  may_wait,        // a step that waits for a FIFO's other end: a few threads of its own, never more,
                   // so that stalled peers hold up no other call
};

// The pool for blocking work: threads start on demand up to each kind's bound, and idle ones leave
// after a while. Brief jobs that stall every thread of their bound (a hung network mount) get
// further threads, so the jobs queued behind them still run. The job runs as `job(nullptr)`; when
// no thread can be started for it, `job(&error)` runs at once instead, with the text of
// thread_start_failure.
void submit_blocking(std::move_only_function<void(const std::string* failure)> job,
                     BlockingKind kind = BlockingKind::brief);
// The same for a job that has nothing to do when it cannot run.
void submit_blocking(std::move_only_function<void()> job, BlockingKind kind = BlockingKind::brief);

// Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
// result; an exception thrown by `fn` is rethrown in the task, and a job that cannot be given a
// thread throws ThreadStartError there.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, BlockingKind kind = BlockingKind::brief) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto job = [fn = std::move(fn)]() mutable {
      fn();
      return true;
    };
    co_await run_blocking(std::move(job), kind);
  } else {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        [kind](auto handler, F f) {
          submit_blocking(
              [f = std::move(f), handler = std::move(handler)](const std::string* failure) mutable {
                std::exception_ptr error;
                std::optional<R> value;
                if (failure) {
                  error = std::make_exception_ptr(ThreadStartError(*failure));
                } else {
                  try {
                    value.emplace(f());
                  } catch (...) {
                    error = std::current_exception();
                  }
                }
                auto ex = asio::get_associated_executor(handler);
                auto complete = [handler = std::move(handler), error, value = std::move(value)]() mutable {
                  std::move(handler)(error, std::move(value));
                };
                // A job that could not start completes from inside its own submission: later.
                if (failure)
                  asio::post(ex, std::move(complete));
                else
                  asio::dispatch(ex, std::move(complete));
              },
              kind);
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

// Runs `fn` on the blocking pool, or on the calling thread when no thread can be started for it:
// for steps that have no error of their own to give, so that their call still answers.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_or_here(F fn,
                                                               BlockingKind kind = BlockingKind::brief) {
  try {
    co_return co_await run_blocking([&fn] { return fn(); }, kind);
  } catch (const ThreadStartError&) {
  }
  co_return fn();
}

// Runs one step that answers std::expected<T, cause> (or an optional of one) on the blocking pool,
// so the task waits without holding a worker thread; a step that throws fails with
// `fail("out of memory")`, `fail("cannot start a thread: …")` or `fail("background task failed")`,
// so that the caller can say what failed.
template <class F, class Fail>
asio::awaitable<std::invoke_result_t<F&>> run_step(F step, Fail fail,
                                                   BlockingKind kind = BlockingKind::brief) {
  std::optional<std::string> failure;
  try {
    co_return co_await run_blocking(std::move(step), kind);
  } catch (const ThreadStartError& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "background task failed";
  }
  co_return fail(std::move(*failure));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_step(F step) {
  using R = std::invoke_result_t<F&>;
  return run_step(std::move(step), [](std::string cause) { return R(std::unexpect, std::move(cause)); });
}

}  // namespace velmora::util
