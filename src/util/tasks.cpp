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

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How many pauses take about a microsecond here, measured once, so that a spin counts pauses
// instead of reading the clock.
std::uint64_t pauses_per_microsecond() {
  static const std::uint64_t n = [] {
    constexpr int kProbe = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kProbe; ++i) pause();
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return static_cast<std::uint64_t>(std::max(1.0, kProbe / std::max(us, 1.0)));
  }();
  return n;
}

// The threads and the queue of one kind of blocking job. Threads start on demand up to the bound
// and leave after a while idle. One thread at a time is on its way to the queue (woken or just
// started); when it takes a job while more wait, it sends the next one, so a burst costs its
// submitter one wake rather than one per job. A thread that runs out of jobs watches the queue for
// a moment, no longer than the sleep and wake it saves, before it sleeps; an idle lane costs no
// CPU.
class Lane {
 public:
  explicit Lane(std::size_t bound) : bound_(bound) { (void)pauses_per_microsecond(); }

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    if (on_the_way()) return;
    serve();
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};
  // A lane in which no job finished for this long while jobs wait has every thread stuck.
  static constexpr std::chrono::milliseconds kStall{50};
  // About what a sleep and a wake cost here.
  static constexpr std::uint64_t kSpinMicroseconds = 20;

  // Called with the lock held, as is everything below.
  bool on_the_way() const { return spinning_ || wakes_ > 0 || starting_ > 0; }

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
        if (spin(lock)) break;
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
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      if (!jobs_.empty() && !on_the_way()) serve();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++finished_;
    }
  }

  // Watches the queue for a moment without the lock, one thread at a time; true when a job waits on
  // return. The lock is held again on return and the queue checked under it, so no job goes unseen.
  bool spin(std::unique_lock<std::mutex>& lock) {
    if (spinning_) return false;
    spinning_ = true;
    lock.unlock();
    const std::uint64_t pauses = kSpinMicroseconds * pauses_per_microsecond();
    for (std::uint64_t i = 0; i < pauses && queued_.load(std::memory_order_acquire) == 0; ++i) pause();
    lock.lock();
    spinning_ = false;
    return !jobs_.empty();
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
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the spinning thread
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;      // threads waiting for a wake
  std::size_t wakes_ = 0;     // wakes sent to idle threads and not yet taken
  std::size_t starting_ = 0;  // threads started that have not yet looked at the queue
  std::uint64_t finished_ = 0;
  bool spinning_ = false;
  bool guard_started_ = false;
  bool guard_asleep_ = false;
};

}  // namespace

void spin_wait(unsigned microseconds) {
  const std::uint64_t pauses = microseconds * pauses_per_microsecond();
  for (std::uint64_t i = 0; i < pauses; ++i) pause();
}

namespace {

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
