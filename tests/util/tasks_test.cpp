// The pool for blocking work: it grows as far as its jobs need and loses no job, whether a job
// finds a thread spinning, one asleep, or none at all.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"
#include "util/tasks.h"

namespace velmora::util {
namespace {

TEST(BlockingPool, GrowsUntilEveryJobThatWaitsForTheOthersRuns) {
  // Each job returns only once all have started, so the pool needs a thread for each at once.
  constexpr int kJobs = 24;
  std::latch all_started(kJobs);
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::condition_variable cv;
  for (int i = 0; i < kJobs; ++i)
    submit_blocking([&] {
      all_started.arrive_and_wait();
      std::lock_guard lock(mutex);
      ++finished;
      cv.notify_one();
    });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return finished == kJobs; });
}

TEST(BlockingPool, AJobBehindOneThatBlocksGetsAThreadOfItsOwn) {
  // Quick jobs wait for a busy thread rather than wake another; one that blocks must not keep them.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, blocked = false, released = false;
  int quick = 0;
  submit_blocking([&] {
    std::unique_lock lock(mutex);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    released = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return blocked; });
  }
  for (int i = 0; i < 3; ++i)
    submit_blocking([&] {
      std::lock_guard lock(mutex);
      ++quick;
      cv.notify_all();
    });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return quick == 3; });
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return released; });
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
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        submit_blocking([&] {
          if (done.fetch_add(1) + 1 == kSubmitters * kEach) {
            std::lock_guard lock(mutex);
            cv.notify_one();
          }
        });
    });
  for (auto& t : submitters) t.join();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done == kSubmitters * kEach; });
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

}  // namespace
}  // namespace velmora::util
