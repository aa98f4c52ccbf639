#include "util/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// The threads and the queue of one kind of blocking job. Threads start on demand up to the bound
// and leave after a while idle. One thread at a time is on its way to the queue (woken or just
// started); when it takes a job while more wait, it sends the next one, so a burst costs its
// submitter one wake rather than one per job. Idle threads sleep: an idle lane costs no CPU.
class Lane {
 public:
  explicit Lane(std::size_t bound) : bound_(bound) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (on_the_way()) return;
    serve();
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};
  // A lane in which no job finished for this long while jobs wait has every thread stuck.
  static constexpr std::chrono::milliseconds kStall{50};

  // Called with the lock held, as is everything below.
  bool on_the_way() const { return wakes_ > 0 || starting_ > 0; }

  // Gets a thread on its way to the waiting jobs, or has the guard watch that the busy ones still
  // get somewhere.
  void serve() {
    if (idle_ > wakes_) {
      ++wakes_;
      wake_.notify_one();
    } else if (threads_ < bound_) {
      start_thread();
    } else if (guard_asleep_) {
      watch_.notify_one();
    } else if (!guard_started_) {
      guard_started_ = true;
      std::thread([this] { guard(); }).detach();
    }
  }

  void start_thread() {
    ++threads_;
    ++starting_;
    std::thread([this] { work(); }).detach();
  }

  void work() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      while (jobs_.empty()) {
        // Threads the guard added beyond the bound leave as soon as the queue is empty.
        if (threads_ > bound_) {
          --threads_;
          return;
        }
        ++idle_;
        // Only a wake meant for an idle thread ends the wait, so a spurious one cannot take it.
        const bool woken = wake_.wait_for(lock, kKeepAlive, [this] { return wakes_ > 0; });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
        --wakes_;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      if (!jobs_.empty() && !on_the_way()) serve();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++finished_;
    }
  }

  bool starved() const { return !jobs_.empty() && idle_ == wakes_ && !on_the_way() && threads_ >= bound_; }

  // Adds threads, beyond the bound, for the jobs that wait while every thread is stuck.
  void guard() {
    std::unique_lock lock(mutex_);
    for (;;) {
      guard_asleep_ = true;
      watch_.wait(lock, [this] { return starved(); });
      guard_asleep_ = false;
      const std::uint64_t seen = finished_;
      watch_.wait_for(lock, kStall, [this, seen] { return !starved() || finished_ != seen; });
      if (!starved() || finished_ != seen) continue;
      const std::size_t more = std::min(jobs_.size(), bound_);
      for (std::size_t i = 0; i < more && threads_ < kMaxThreads; ++i) start_thread();
    }
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable wake_;   // idle threads wait here
  std::condition_variable watch_;  // the guard waits here
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;      // threads waiting for a wake
  std::size_t wakes_ = 0;     // wakes sent to idle threads and not yet taken
  std::size_t starting_ = 0;  // threads started that have not yet looked at the queue
  std::uint64_t finished_ = 0;
  bool guard_started_ = false;
  bool guard_asleep_ = false;
};

Lane& lane(BlockingKind kind) {
  // Brief jobs share as many threads as there are cores; jobs that may block long have a
  // separate allowance, so a burst of them cannot hold up brief ones.
  static auto* brief = new Lane(std::max(4u, std::thread::hardware_concurrency()));
  static auto* long_ones = new Lane(64);
  return kind == BlockingKind::brief ? *brief : *long_ones;
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job, BlockingKind kind) {
  lane(kind).submit(std::move(job));
}

}  // namespace velmora::util
