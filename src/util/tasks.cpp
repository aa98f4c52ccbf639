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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::util {

std::expected<void, std::string> start_worker_pool() {
  try {
    (void)worker_pool();
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_failure(e.code().value()));
  }
  return {};
}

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

// Threads of the blocking pool woken or started that have not yet reached their queue, in all lanes.
std::atomic<int> g_on_their_way{0};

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
// and leave after a while idle. A thread that runs out of jobs watches the queue for a moment, no
// longer than the sleep and wake it saves, before it sleeps; one thread at a time is on its way to
// the queue (watching, woken or just started), and a job that finds one needs no wake. When jobs
// come one after another, each soon after the last one's end, the watch lasts until the next is
// due (kSteadyGap), so a caller's next call finds the thread awake.
//
// A lane of brief jobs also lets a job wait for a thread that is busy: brief jobs take microseconds,
// a wake costs about as much as several of them, and the busy thread takes the next job when it is
// done. So a burst of quick jobs is served by the threads already awake instead of waking one
// thread per job. Jobs that turn out slow bring help: a thread whose job ran long wakes another
// for the jobs behind it, and the guard gives a thread to every job that waited kHelpAfter, so no
// job waits long behind a slow one. In a lane that grows when stuck, every thread stuck (a hung
// network mount) gets further threads beyond the bound after kStall. An idle lane costs no CPU.
class Lane {
 public:
  // A lane that grows when stuck starts threads beyond its bound once every thread is stuck.
  Lane(std::size_t bound, bool waits_for_busy, bool grows_when_stuck = true)
      : bound_(bound), waits_for_busy_(waits_for_busy), grows_when_stuck_(grows_when_stuck) {
    (void)pauses_per_microsecond();
  }

  using Run = std::move_only_function<void(const std::string* failure)>;

  void submit(Run job) {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    note_arrival(now);
    jobs_.push_back({std::move(job), now});
    queued_.store(jobs_.size(), std::memory_order_release);
    if (on_the_way()) return;
    if (waits_for_busy_ && busy_ > 0) {
      watch();
      return;
    }
    bring_thread();
    if (threads_ > 0) return;
    // No thread could be started and none is left that would take the job: it fails instead.
    Run failed = std::move(jobs_.back().run);
    jobs_.pop_back();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    const std::string why = start_failure_;
    lock.unlock();
    failed(&why);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    Run run;
    Clock::time_point queued;
  };

  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};
  // About what a sleep and a wake cost here. When it was set, the watch bought the link benchmark's
  // sequential fs_stat round trip (49 us with it, 84 us without) and a little of its CPU per call
  // at 64 in flight (39 against 41 us; median of 4 alternated runs). Since the steady watch below,
  // one run without it measured about the same on both rows (39 us; 26 against 25 us per call).
  static constexpr std::uint64_t kSpinMicroseconds = 20;
  // Jobs that come one at a time, each sooner than this after the last one ended (a caller that
  // sends its next call as soon as the answer is in), find the last thread still watching: about
  // a round trip on a local link. Jobs further apart, or side by side, leave it at the short watch.
  static constexpr std::chrono::microseconds kSteadyGap{100};
  static constexpr int kSteadyJobs = 4;
  // A job that ran this long is not brief: the jobs behind it get another thread at once.
  static constexpr std::chrono::microseconds kLongJob{200};
  // The longest a job waits for a busy thread before the guard gives it a thread of its own.
  static constexpr std::chrono::microseconds kHelpAfter{500};
  // A lane in which no job finished for this long while jobs wait has every thread stuck.
  static constexpr std::chrono::milliseconds kStall{50};
  // The guard sleeps after this many looks found the lane idle.
  static constexpr int kIdleLooks = 20;

  // Called with the lock held, as is everything below.
  bool on_the_way() const { return spinning_ || wakes_ > 0 || starting_ > 0; }

  // Counts the jobs that came one at a time, each within kSteadyGap of the previous one's end.
  void note_arrival(Clock::time_point now) {
    const bool alone = busy_ == 0 && jobs_.empty();
    if (alone && idle_since_ && now - *idle_since_ < kSteadyGap)
      steady_ = std::min(steady_ + 1, kSteadyJobs);
    else
      steady_ = 0;
    idle_since_.reset();
  }

  // Wakes an idle thread or starts one within the bound; false when every thread is busy or no
  // thread could be started.
  bool bring_thread() {
    if (!idle_.empty()) {
      // The thread that went idle last: its processor is the likeliest to be awake still, where one
      // idle for long can take a hundred microseconds and more to come back.
      Sleeper* sleeper = idle_.back();
      idle_.pop_back();
      sleeper->woken = true;
      ++wakes_;
      g_on_their_way.fetch_add(1, std::memory_order_relaxed);
      sleeper->wake.notify_one();
      return true;
    }
    if (threads_ < bound_ && start_thread()) return true;
    watch();
    return false;
  }

  // False when the system would not start one (its text is kept in start_failure_).
  bool start_thread() {
    ++threads_;
    ++starting_;
    g_on_their_way.fetch_add(1, std::memory_order_relaxed);
    auto started = util::start_thread([this] { work(); });
    if (started) return true;
    --threads_;
    --starting_;
    g_on_their_way.fetch_sub(1, std::memory_order_relaxed);
    start_failure_ = std::move(started.error());
    return false;
  }

  // Has the guard look after the waiting jobs; without a guard (it could not be started) the jobs
  // still run as threads come free, and the next watch tries again.
  void watch() {
    if (guard_asleep_) {
      watch_.notify_one();
    } else if (!guard_started_) {
      guard_started_ = true;
      if (!util::start_thread([this] { guard(); })) guard_started_ = false;
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    --starting_;
    g_on_their_way.fetch_sub(1, std::memory_order_relaxed);
    bool ran_long = false;
    for (;;) {
      while (jobs_.empty()) {
        // After a long job the next one is not a moment away; watching would only take the
        // processor from a thread that this job's answer woke.
        if (!ran_long && spin(lock)) break;
        // Threads the guard added beyond the bound leave as soon as the queue is empty.
        if (threads_ > bound_) {
          --threads_;
          return;
        }
        Sleeper me;
        idle_.push_back(&me);
        // Only the wake meant for this thread ends the wait, so a spurious one cannot take it.
        const bool woken = me.wake.wait_for(lock, kKeepAlive, [&me] { return me.woken; });
        if (!woken) {
          std::erase(idle_, &me);
          --threads_;
          return;
        }
        --wakes_;
        g_on_their_way.fetch_sub(1, std::memory_order_relaxed);
      }
      Run job = std::move(jobs_.front().run);
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      // The jobs behind this one: a lane that does not wait for busy threads sends the next thread
      // on at once, so that a burst costs its submitter one wake rather than one per job; in one
      // that waits, the guard looks after them.
      if (!jobs_.empty() && !on_the_way()) {
        if (waits_for_busy_)
          watch();
        else
          bring_thread();
      }
      ++busy_;
      lock.unlock();
      const auto started = Clock::now();
      job(nullptr);
      job = nullptr;
      const auto ended = Clock::now();
      const bool long_job = ended - started >= kLongJob;
      ran_long = long_job;
      lock.lock();
      --busy_;
      ++finished_;
      if (busy_ == 0 && jobs_.empty()) idle_since_ = ended;
      if (long_job && !jobs_.empty() && !on_the_way()) bring_thread();
    }
  }

  // Watches the queue for a moment without the lock, one thread at a time; true when a job waits on
  // return. The lock is held again on return and the queue checked under it, so no job goes unseen.
  bool spin(std::unique_lock<std::mutex>& lock) {
    if (spinning_) return false;
    spinning_ = true;
    const std::uint64_t microseconds =
        steady_ >= kSteadyJobs ? static_cast<std::uint64_t>(kSteadyGap.count()) : kSpinMicroseconds;
    lock.unlock();
    const std::uint64_t pauses = microseconds * pauses_per_microsecond();
    for (std::uint64_t i = 0; i < pauses && queued_.load(std::memory_order_acquire) == 0; ++i) pause();
    lock.lock();
    spinning_ = false;
    return !jobs_.empty();
  }

  // Looks at the queue every kHelpAfter while the lane has work, and sleeps once it has been idle for
  // a while (so that calls one after another do not have to wake it each time). A job that waited
  // kHelpAfter gets a thread of its own; when every thread is stuck for kStall, further threads
  // start beyond the bound.
  void guard() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = finished_;
    auto progress = Clock::now();
    int idle_looks = 0;
    for (;;) {
      idle_looks = jobs_.empty() && busy_ == 0 ? idle_looks + 1 : 0;
      if (idle_looks > kIdleLooks) {
        guard_asleep_ = true;
        watch_.wait(lock, [this] { return !jobs_.empty(); });
        guard_asleep_ = false;
        idle_looks = 0;
        seen = finished_;
        progress = Clock::now();
      }
      watch_.wait_for(lock, kHelpAfter);
      const auto now = Clock::now();
      if (finished_ != seen || jobs_.empty()) {
        seen = finished_;
        progress = now;
      }
      // Each job that waited long enough, oldest first, gets a thread that is not busy.
      std::size_t waited = 0;
      while (waited < jobs_.size() && now - jobs_[waited].queued >= kHelpAfter) ++waited;
      const std::size_t coming = wakes_ + starting_ + (spinning_ ? 1 : 0);
      for (std::size_t i = coming; i < waited; ++i)
        if (!bring_thread()) break;
      if (grows_when_stuck_ && waited > 0 && busy_ >= threads_ && now - progress >= kStall) {
        const std::size_t more = std::min(jobs_.size(), bound_);
        for (std::size_t i = 0; i < more && threads_ < kMaxThreads; ++i)
          if (!start_thread()) break;
        progress = now;
      }
    }
  }

  const std::size_t bound_;
  const bool waits_for_busy_;
  const bool grows_when_stuck_;
  std::mutex mutex_;
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };
  std::condition_variable watch_;  // the guard waits here
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the spinning thread
  std::size_t threads_ = 0;
  std::vector<Sleeper*> idle_;  // threads waiting for a wake, the one idle the shortest last
  std::size_t wakes_ = 0;       // wakes sent to idle threads and not yet taken
  std::size_t starting_ = 0;    // threads started that have not yet looked at the queue
  std::size_t busy_ = 0;        // threads running a job
  std::uint64_t finished_ = 0;
  std::optional<Clock::time_point> idle_since_;  // when the last job ended with nothing else to do
  int steady_ = 0;                               // jobs in a row that came alone and soon
  std::string start_failure_;                    // why the last thread could not be started
  bool spinning_ = false;
  bool guard_started_ = false;
  bool guard_asleep_ = false;
};

}  // namespace

bool blocking_threads_on_their_way() { return g_on_their_way.load(std::memory_order_relaxed) > 0; }

void spin_wait(unsigned microseconds) {
  const std::uint64_t pauses = microseconds * pauses_per_microsecond();
  for (std::uint64_t i = 0; i < pauses; ++i) pause();
}

namespace {

Lane& lane(BlockingKind kind) {
  // Brief jobs share as many threads as there are cores; jobs that may block long have a
  // separate allowance, so a burst of them cannot hold up brief ones. Waits for a FIFO's other
  // end have a few threads that never grow: each wait has a time limit, so the lane drains
  // however many peers stay silent, and whatever waits there holds up nothing else.
  static auto* brief = new Lane(std::max(4u, std::thread::hardware_concurrency()), true);
  static auto* long_ones = new Lane(64, false);
  static auto* waits = new Lane(16, false, false);
  switch (kind) {
    case BlockingKind::brief:
      return *brief;
    case BlockingKind::may_block_long:
      return *long_ones;
    case BlockingKind::may_wait:
      return *waits;
  }
  std::abort();
}

}  // namespace

void submit_blocking(std::move_only_function<void(const std::string*)> job, BlockingKind kind) {
  lane(kind).submit(std::move(job));
}

void submit_blocking(std::move_only_function<void()> job, BlockingKind kind) {
  submit_blocking(
      [job = std::move(job)](const std::string* failure) mutable {
        if (!failure) job();
      },
      kind);
}

}  // namespace velmora::util
