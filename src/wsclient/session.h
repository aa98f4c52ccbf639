#pragma once

// One session with the service and the connection loop around it (internal to the link).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "wsclient/runtime.h"
#include "wsclient/session_error.h"
#include "wsclient/write_half.h"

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

// The device label: COMPUTERNAME, else HOSTNAME, else USER + "@unknown-host", else
// "velmora-desktop"; unset or non-UTF-8 variables count as missing.
std::string device_label();
// The register frame with the device label computed now; keys sorted.
std::string register_frame(std::string_view token);
// The parsed reply, or the Io text "bad register response json: …".
std::expected<nlohmann::json, SessionError> register_reply_json(std::string_view text);
std::optional<std::string> to_owned_opt(std::optional<std::string_view> text);
// `Some("…")` with the text quoted and escaped, or `None`.
std::string debug_option(const std::optional<std::string>& text);

// One session: connect, register, then serve frames until the connection ends. Runs on the loop's
// strand; nothing on success.
asio::awaitable<std::optional<SessionError>> run_session(Runtime runtime, std::string url, std::string token,
                                                         util::EventSink* events,
                                                         std::shared_ptr<LoopControl> loop);

asio::awaitable<void> heartbeat(SharedWriteHalf write_half, std::shared_ptr<HeartbeatControl> control,
                                std::chrono::milliseconds interval);

// Starts run_loop as a task of its own; the caller holds the runtime's lock. Fails with
// "runtime link: cannot start a thread: …" while the link's thread cannot be started.
std::expected<TaskHandle, std::string> start_loop(util::EventSink& events, const Runtime& runtime,
                                                  std::string url, std::string token);

}  // namespace velmora::wsclient
