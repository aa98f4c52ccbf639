#pragma once

// The connection loop's decisions, without sockets or clocks: the status each step reports, the
// line it logs and how long it waits before the next attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/logging.h"
#include "wsclient/runtime.h"
#include "wsclient/session_error.h"

namespace velmora::wsclient {

// The fields of the status that a step sets; the others keep their values.
struct StatusChange {
  RuntimeState state = RuntimeState::idle;
  std::string message;
  std::optional<std::uint32_t> reconnect_attempts;  // none: kept

  void apply(RuntimeStatus& status) const;
  bool operator==(const StatusChange&) const = default;
};

struct LogLine {
  log::Level level = log::Level::Warn;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// What the loop does once a session has ended.
struct Decision {
  StatusChange status;
  std::optional<LogLine> log;
  std::optional<std::chrono::seconds> wait;  // before the next attempt; none: the loop ends
};

// One connection loop's attempt number (from 1, never reset) and back-off (INITIAL_BACKOFF,
// doubling to MAX_BACKOFF, back to INITIAL_BACKOFF after a session that ended without error).
class ReconnectPolicy {
 public:
  // The status of the coming attempt: connecting, "connect attempt #N", N attempts.
  StatusChange attempt() const;
  // After a session: none when it ended without error, else its error. A decision with a wait
  // moves on to the next attempt.
  Decision next(const std::optional<SessionError>& outcome);

 private:
  std::uint32_t attempt_ = 1;
  std::uint32_t backoff_ = static_cast<std::uint32_t>(INITIAL_BACKOFF.count());
};

}  // namespace velmora::wsclient
