#pragma once

// The connection loop: one session after another, with the pause before each next attempt, until
// it is stopped (internal to the link).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "util/event_sink.h"
#include "wsclient/runtime.h"

namespace velmora::wsclient {

class Connection;

// A heartbeat's stop switch; set on its session's strand.
struct HeartbeatControl {
  std::atomic<bool> stopped{false};
  boost::asio::steady_timer* timer = nullptr;
  void stop();
};

// What an abort of one connection loop reaches. Lives as long as the loop or its handle; every
// member but `strand` and `stopped` is touched only on the strand.
struct LoopControl {
  explicit LoopControl(boost::asio::any_io_executor s) : strand(std::move(s)) {}

  boost::asio::any_io_executor strand;
  std::atomic<bool> stopped{false};
  boost::asio::steady_timer* sleep = nullptr;  // the back-off wait in progress
  std::shared_ptr<Connection> connection;      // the session's connection
  bool registered = false;                     // the session's write half is shared
  std::shared_ptr<HeartbeatControl> heartbeat;

  bool is_stopped() const { return stopped.load(std::memory_order_acquire); }
  // Runs on the strand: sets the flag and wakes whatever the loop waits for.
  void stop();
  // Whether this loop is still the one that restart started last; the caller holds the lock.
  bool is_current(const RuntimeInner& inner) const;
};

// After a large message: once the link has had no large message for a while, the memory that such
// messages left free goes back to the system. Any thread.
void give_back_memory_when_idle();

// Starts run_loop as a task of its own; the caller holds the runtime's lock. Fails with
// "runtime link: cannot start a thread: …" while the link's thread cannot be started.
std::expected<TaskHandle, std::string> start_loop(util::EventSink& events, const Runtime& runtime,
                                                  std::string url, std::string token);

}  // namespace velmora::wsclient
