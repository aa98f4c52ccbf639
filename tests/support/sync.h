#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "host/async_runtime.h"

namespace velmora::testing {

// Runs a task on the worker pool and waits for its result.
template <class T>
T run_sync(host::asio::awaitable<T> task) {
  auto future = host::asio::co_spawn(host::worker_executor(), std::move(task), host::asio::use_future);
  return future.get();
}

}  // namespace velmora::testing
