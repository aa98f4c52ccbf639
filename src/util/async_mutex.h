#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include "util/asio.h"

namespace velmora::util {

// A mutex for coroutines: waiting suspends the task instead of a thread, and waiters get the lock
// in the order in which they asked for it (the holder hands it over directly on unlock).
class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlocked; movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard l(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    // A named initiation, not a temporary (util/asio.h).
    auto wait = [this](auto handler) {
      std::unique_lock l(mutex_);
      if (!locked_) {
        // Released between the first check and now.
        locked_ = true;
        l.unlock();
        boost::asio::post(std::move(handler));
        return;
      }
      waiters_.emplace_back([h = std::move(handler)]() mutable { boost::asio::post(std::move(h)); });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        wait, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock l(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: it passes to the longest waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next();
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace velmora::util
