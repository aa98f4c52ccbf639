// The pool for blocking work: it grows as far as its jobs need and loses no job, whether a job
// finds a thread spinning, one asleep, or none at all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"
#include "util/logging.h"
#include "util/tasks.h"
#include "util/thread_start.h"

namespace velmora::util {
namespace {

// Long enough for a loaded machine; a pool that loses a job fails here instead of hanging the run.
constexpr auto kDeadline = std::chrono::seconds(60);

// What a test shares with its jobs, owned by the jobs too: a job still waiting when the test has
// failed and returned touches nothing of the test's stack.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> started{0}, finished{0};
  bool blocked = false, release = false, released = false;
};

TEST(BlockingPool, GrowsUntilEveryJobThatWaitsForTheOthersRuns) {
  // Each job returns only once all have started, so the pool needs a thread for each at once.
  constexpr int kJobs = 24;
  auto shared = std::make_shared<Shared>();
  auto all_started = std::make_shared<std::latch>(kJobs);
  for (int i = 0; i < kJobs; ++i)
    submit_blocking([shared, all_started] {
      ++shared->started;
      all_started->arrive_and_wait();
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
      shared->cv.notify_one();
    });
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(shared->cv.wait_for(lock, kDeadline, [&] { return shared->finished == kJobs; }))
      << shared->started << " of " << kJobs << " jobs started";
}

TEST(BlockingPool, AJobBehindOneThatBlocksGetsAThreadOfItsOwn) {
  // Quick jobs wait for a busy thread rather than wake another; one that blocks must not keep them.
  auto shared = std::make_shared<Shared>();
  submit_blocking([shared] {
    std::unique_lock lock(shared->mutex);
    shared->blocked = true;
    shared->cv.notify_all();
    shared->cv.wait(lock, [&] { return shared->release; });
    shared->released = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  ASSERT_TRUE(shared->cv.wait_for(lock, kDeadline, [&] { return shared->blocked; }));
  lock.unlock();
  for (int i = 0; i < 3; ++i)
    submit_blocking([shared] {
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
      shared->cv.notify_all();
    });
  lock.lock();
  const bool quick_ran = shared->cv.wait_for(lock, kDeadline, [&] { return shared->finished == 3; });
  shared->release = true;
  shared->cv.notify_all();
  EXPECT_TRUE(quick_ran) << shared->finished << " of 3 quick jobs ran while one blocked";
  EXPECT_TRUE(shared->cv.wait_for(lock, kDeadline, [&] { return shared->released; }));
}

TEST(BlockingPool, RunsEveryJobOfSteadyAndConcurrentStreams) {
  // One task awaiting job after job meets threads in every state between spinning and asleep.
  const int sequential = testing::run_sync([]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 2000; ++i) {
      auto job = [i] { return i % 7; };
      sum += co_await run_blocking(std::move(job));
    }
    co_return sum;
  }());
  int expected = 0;
  for (int i = 0; i < 2000; ++i) expected += i % 7;
  EXPECT_EQ(sequential, expected);

  // Several submitters at once race each other for the spinning and the sleeping threads.
  constexpr int kSubmitters = 4;
  constexpr int kEach = 2000;
  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([shared] {
      for (int i = 0; i < kEach; ++i)
        submit_blocking([shared] {
          if (shared->finished.fetch_add(1) + 1 == kSubmitters * kEach) {
            std::lock_guard lock(shared->mutex);
            shared->cv.notify_one();
          }
        });
    });
  for (auto& t : submitters) t.join();
  std::unique_lock lock(shared->mutex);
  EXPECT_TRUE(shared->cv.wait_for(lock, kDeadline, [&] { return shared->finished == kSubmitters * kEach; }))
      << shared->finished << " of " << kSubmitters * kEach << " jobs ran";
}

TEST(BlockingPool, RethrowsAJobsExceptionInTheAwaitingTask) {
  const bool caught = testing::run_sync([]() -> asio::awaitable<bool> {
    try {
      auto job = []() -> int { throw std::runtime_error("boom"); };
      co_await run_blocking(std::move(job));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

// In a fresh process, so that no thread of the pool is there yet: a job that cannot be given a
// thread fails its step with the text, logged once however often it happens, and the next step
// after threads start again answers.
TEST(BlockingPoolDeathTest, AThreadThatCannotStartFailsTheStepAndThePoolGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    log::ScopedCapture capture;
    const auto step = [] { return std::expected<int, std::string>(7); };
    (void)worker_executor();  // the tasks' own threads, there before the test holds starts back
    hold_thread_starts(true);
    const auto first = testing::run_sync(run_step(step));
    const auto second = testing::run_sync(run_step(step));
    hold_thread_starts(false);
    const auto third = testing::run_sync(run_step(step));
    const std::string expected = "cannot start a thread: Resource temporarily unavailable (os error 11)";
    const std::vector<std::string> logged{"WARN velmora_desktop_lib: " + expected};
    const bool ok = !first && first.error() == expected && !second && second.error() == expected &&
                    third == 7 && capture.lines() == logged;
    if (!ok)
      std::fprintf(stderr, "first: %s, logged %zu\n", first ? "7" : first.error().c_str(),
                   capture.lines().size());
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::util
