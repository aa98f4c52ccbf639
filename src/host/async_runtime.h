#pragma once

#include <utility>  // before Boost.Asio with g++ 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace velmora::host {

namespace asio = boost::asio;

// The multi-threaded worker pool that runs every task: one thread per core, at least two.
// Created on first use and never destroyed, so the process can end with work in flight.
asio::thread_pool& worker_pool();
asio::any_io_executor worker_executor();

// Starts a detached task on the worker pool; it runs to its end.
void spawn(asio::awaitable<void> task);
// The same on `executor`; an exception escaping the task is a broken invariant either way.
void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task);

// The pool for blocking work: grows on demand, idle threads leave after a while.
void submit_blocking(std::move_only_function<void()> job);

// Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
// result; an exception thrown by `fn` is rethrown in the task.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    // A named job: g++ 12 destroys a temporary coroutine argument inside co_await twice.
    auto job = [fn = std::move(fn)]() mutable {
      fn();
      return true;
    };
    co_await run_blocking(std::move(job));
  } else {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, F f) {
          submit_blocking([f = std::move(f), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace velmora::host
