#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/async_mutex.h"
#include "util/event_sink.h"
#include "wsclient/calls.h"

namespace velmora::wsclient {

// The service's host inside its WebSocket endpoint, with the port when it names one
// ("velmora.ru", "127.0.0.1:8443").
std::string_view service_host(std::string_view ws_url);

inline constexpr std::chrono::seconds REGISTER_TIMEOUT{10};
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{25};
inline constexpr std::chrono::seconds INITIAL_BACKOFF{1};
inline constexpr std::chrono::seconds MAX_BACKOFF{60};

// When the kernel gives up on a peer that went silent without closing (its machine gone, a network
// in between dropping everything): keep-alive probes after `idle` without traffic, `interval`
// apart, and an end to the connection once sent data or probes stay unacknowledged for
// `unacknowledged`. With the heartbeat's sends a dead peer is noticed within about a minute,
// where the kernel's own retransmissions would take a quarter of an hour.
struct DeadPeerLimits {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int probes = 3;
  std::chrono::milliseconds unacknowledged{30000};
};

// The link's waits. The program always runs with the defaults; tests shrink them.
struct Timings {
  std::chrono::milliseconds register_timeout = REGISTER_TIMEOUT;
  std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
  // The length of one back-off second: back-off counts and logs whole seconds (1s, 2s, … 60s).
  std::chrono::milliseconds backoff_second = std::chrono::seconds(1);
  DeadPeerLimits dead_peer;
};

enum class RuntimeState { idle, connecting, connected, disconnected, failed };
std::string_view to_string(RuntimeState state);

struct RuntimeStatus {
  RuntimeState state = RuntimeState::idle;
  std::optional<std::string> url;
  std::optional<std::string> owner_key;
  std::optional<std::string> email;  // never filled by the desktop side
  std::optional<std::string> message;
  std::optional<std::int64_t> last_activity_ms;
  std::uint32_t reconnect_attempts = 0;

  bool operator==(const RuntimeStatus&) const = default;
};

// The status writer: compact JSON with the keys in field order.
std::string status_json(const RuntimeStatus& status);

struct LoopControl;
class TrustStore;

// The abort handle of a running connection loop; the loop itself is a detached task.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<LoopControl> control) : control_(std::move(control)) {}
  // Asks the loop to stop at its next suspension point; returns at once.
  void abort() const;
  bool operator==(const TaskHandle&) const = default;
  bool refers_to(const LoopControl* control) const { return control_.get() == control; }

 private:
  std::shared_ptr<LoopControl> control_;
};

struct RuntimeInner {
  RuntimeStatus status;
  std::string ws_url;
  std::optional<std::string> token;
  std::optional<TaskHandle> session_task;
};

// The runtime link's shared state: a cloneable handle to one FIFO async mutex around one
// RuntimeInner. `calls` takes every call of every session.
class Runtime {
 public:
  Runtime(std::string ws_url, CallHandler calls, Timings timings = {});

  // One hold of the runtime's lock, with access to the record it guards.
  class Lock {
   public:
    RuntimeInner& operator*() const { return *inner_; }
    RuntimeInner* operator->() const { return inner_; }

   private:
    friend class Runtime;
    Lock(util::AsyncMutex::Guard guard, RuntimeInner* inner) : guard_(std::move(guard)), inner_(inner) {}
    util::AsyncMutex::Guard guard_;
    RuntimeInner* inner_;
  };

  asio::awaitable<Lock> lock() const;

  // Set once at creation and never changed, so readable without the lock.
  const std::string& ws_url() const;
  const Timings& timings() const;
  const CallHandler& calls() const;
  // The roots this link's connections trust, read from the system when its first connection asks.
  std::shared_ptr<TrustStore> trust_store() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Sends "runtime:status" with the status; a failed delivery is logged and otherwise ignored.
// Callers hold the runtime's lock.
void emit_status(util::EventSink& events, const RuntimeStatus& status);

// Milliseconds since the Unix epoch, rounded down.
std::int64_t now_ms();

// Stops the running connection loop, stores the token, reports the reset status and, with a token,
// starts a new loop. Waits for the runtime's lock; never fails. The loop reports its status to
// `events`, which lives for the whole run.
asio::awaitable<void> restart(util::EventSink& events, Runtime runtime, std::optional<std::string> token);

// restart's work for a caller that already holds the runtime's lock (`held`, taken from `runtime`).
void restart_locked(util::EventSink& events, const Runtime& runtime, Runtime::Lock& held,
                    std::optional<std::string> token);

}  // namespace velmora::wsclient
