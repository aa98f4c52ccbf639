/*
 * Provides the process's two executors: a fixed asio thread pool that runs coroutine tasks, and a
 * growing pool for blocking jobs. spawn and spawn_on start detached tasks whose completion handler
 * aborts the process when an exception escapes. submit_blocking queues a job and either wakes an
 * idle thread or starts a new one, up to 512. A thread that finds no work for ten seconds exits.
 * Both pools are allocated once and never deleted, so no destructor joins their threads at exit.
 */
#include "host/async_runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::host {

asio::thread_pool& worker_pool() {
  // hardware_concurrency may answer 0, so a machine reporting 0 or 1 cores still gets 2 threads,
  // and an 8-core one gets 8.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::any_io_executor worker_executor() { return worker_pool().get_executor(); }

void spawn(asio::awaitable<void> task) { spawn_on(worker_executor(), std::move(task)); }

void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task) {
  asio::co_spawn(std::move(executor), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    // Tasks report failures as values; an escaped exception is a broken invariant.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "broken invariant: exception escaped a task: %s\n", ex.what());
    } catch (...) {
      std::fputs("broken invariant: exception escaped a task\n", stderr);
    }
    std::abort();
  });
}

namespace {

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Wake an idle thread while there are more idle threads than queued jobs.
    if (static_cast<std::size_t>(idle_) >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  static constexpr int kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        // The predicate makes this false only when ten seconds passed and the queue is still
        // empty.
        const bool woken = cv_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          // The count drops under the lock, so the next submit may start a replacement.
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // The job and its captures are destroyed before the lock is taken again, so a destructor
      // that submits more work does not deadlock.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void submit_blocking(std::move_only_function<void()> job) {
  static auto* pool = new BlockingPool();
  pool->submit(std::move(job));
}

}  // namespace velmora::host
