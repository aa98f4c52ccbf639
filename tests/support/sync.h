#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "util/tasks.h"

namespace velmora::testing {

// Runs a task on the worker pool and waits for its result.
template <class T>
T run_sync(asio::awaitable<T> task) {
  auto future = asio::co_spawn(util::worker_executor(), std::move(task), asio::use_future);
  return future.get();
}

}  // namespace velmora::testing
