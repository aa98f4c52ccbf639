#include "util/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::util {

asio::thread_pool& worker_pool() {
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
    queued_.store(jobs_.size(), std::memory_order_release);
    const std::size_t queued = jobs_.size();
    // A spinning thread looks at the queue before it sleeps, so it needs no wake.
    if (static_cast<std::size_t>(spinning_) >= queued) return;
    // Wake a sleeping thread while the idle ones outnumber the queued jobs.
    if (static_cast<std::size_t>(spinning_ + sleeping_) >= queued) {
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
  static constexpr int kMaxSpinning = 2;
  static constexpr std::chrono::seconds kKeepAlive{10};
  // Long enough to bridge one remote round trip, so a steady stream of calls finds a thread awake.
  static constexpr std::chrono::microseconds kSpin{150};

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !spin(lock)) {
        ++sleeping_;
        const bool woken = cv_.wait_for(lock, kKeepAlive, [this] { return !jobs_.empty(); });
        --sleeping_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  // Watches the queue for a while without the lock; true when a job waits on return. The lock is
  // held again on return, and the queue is checked under it, so no submitted job goes unseen.
  bool spin(std::unique_lock<std::mutex>& lock) {
    if (spinning_ >= kMaxSpinning) return false;
    ++spinning_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) pause();
    lock.lock();
    --spinning_;
    return !jobs_.empty();
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for spinning threads
  int threads_ = 0;
  int spinning_ = 0;
  int sleeping_ = 0;
};

}  // namespace

void submit_blocking(std::move_only_function<void()> job) {
  static auto* pool = new BlockingPool();
  pool->submit(std::move(job));
}

}  // namespace velmora::util
