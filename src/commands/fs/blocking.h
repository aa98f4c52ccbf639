#pragma once

#include <expected>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "host/async_runtime.h"

namespace velmora::fs {

// Runs one file-system step (returning std::expected<T, cause>) on the pool for blocking work,
// so the task waits without holding a worker thread. Pass the step as a named variable, moved:
// g++ 12 destroys a lambda temporary given to a coroutine inside co_await twice.
template <class F>
host::asio::awaitable<std::invoke_result_t<F&>> run_step(F step) {
  using R = std::invoke_result_t<F&>;
  std::optional<std::string> failure;
  try {
    co_return co_await host::run_blocking(std::move(step));
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "background task failed";
  }
  co_return R(std::unexpect, std::move(*failure));
}

}  // namespace velmora::fs
