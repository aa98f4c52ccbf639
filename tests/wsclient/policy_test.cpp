/*
 * Checks `ReconnectPolicy` on its own, with no network. Each session is one `attempt()` followed
 * by `next(outcome)`, and `transcript` renders the resulting status changes, log line and wait as
 * one text line per session. An empty outcome stands for a session that closed without error. Each
 * `SessionError` kind brings its own message prefix, and an auth error ends the loop. Backoff
 * doubles from 1s up to a 60s cap, a closed session waits 1s, and a failure right after a close
 * waits 2s.
 */
#include "wsclient/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::wsclient {
namespace {

using Outcome = std::optional<SessionError>;

// No error means the session ended by a close rather than a failure.
const Outcome kClosed = std::nullopt;
const Outcome kRefused = SessionError{SessionError::Kind::Connect, "Connection refused"};
const Outcome kTimeout = SessionError{SessionError::Kind::Io, "register timeout"};
const Outcome kRejected = SessionError{SessionError::Kind::Auth, "bad token"};

std::string text(const StatusChange& change) {
  std::string out = std::string(to_string(change.state)) + " \"" + change.message + "\"";
  // The attempt count is printed only when the change sets it; a change leaves unset fields as
  // they were.
  if (change.reconnect_attempts) out += " attempts=" + std::to_string(*change.reconnect_attempts);
  return out;
}

// One line per session that ends with the next of `outcomes`, as the loop takes its steps: the
// attempt's status, the status at the session's end, the line it logs, and the wait or the stop.
std::vector<std::string> transcript(const std::vector<Outcome>& outcomes) {
  ReconnectPolicy policy;
  std::vector<std::string> lines;
  for (const auto& outcome : outcomes) {
    // Calls `attempt()` before `next`, in the same order the loop uses.
    std::string line = text(policy.attempt());
    const Decision decision = policy.next(outcome);
    line += " | " + text(decision.status);
    if (decision.log)
      line += " | " + std::string(log::level_name(decision.log->level)) + " " + decision.log->text;
    line += decision.wait ? " | wait " + std::to_string(decision.wait->count()) + "s" : " | stop";
    lines.push_back(std::move(line));
    // A decision without a wait means stop, so any outcomes after it are never used.
    if (!decision.wait) break;
  }
  return lines;
}

std::string refused(int attempt, int backoff) {
  const std::string n = std::to_string(attempt), b = std::to_string(backoff);
  return "connecting \"connect attempt #" + n + "\" attempts=" + n +
         " | disconnected \"error: connect failed: Connection refused\""
         " | WARN runtime session error: connect failed: Connection refused — backoff " +
         b + "s | wait " + b + "s";
}

std::string closed(int attempt) {
  const std::string n = std::to_string(attempt);
  return "connecting \"connect attempt #" + n + "\" attempts=" + n +
         " | disconnected \"connection closed\" | wait 1s";
}

// Attempts seven to nine show the cap: 64s would follow 32s, but 60s is used.
TEST(ReconnectPolicy, FailuresBackOffFromOneSecondDoublingToAMinute) {
  EXPECT_EQ(
      transcript(std::vector<Outcome>(9, kRefused)),
      (std::vector<std::string>{refused(1, 1), refused(2, 2), refused(3, 4), refused(4, 8), refused(5, 16),
                                refused(6, 32), refused(7, 60), refused(8, 60), refused(9, 60)}));
}

TEST(ReconnectPolicy, AClosedSessionWaitsOneSecondAndAFailureAfterItTwo) {
  // The two closes each wait 1s without raising the backoff, and the timeout after them waits 2s,
  // not 4s.
  EXPECT_EQ(transcript({kRefused, kRefused, kClosed, kClosed, kTimeout}),
            (std::vector<std::string>{
                refused(1, 1),
                refused(2, 2),
                closed(3),
                closed(4),
                "connecting \"connect attempt #5\" attempts=5 | disconnected \"error: io: register timeout\""
                " | WARN runtime session error: io: register timeout — backoff 2s | wait 2s",
            }));
}

TEST(ReconnectPolicy, ARejectedTokenStopsTheLoopAndKeepsTheAttemptNumber) {
  // The third outcome never shows, because the auth failure stops the transcript at attempt #2.
  EXPECT_EQ(transcript({kRefused, kRejected, kRefused}),
            (std::vector<std::string>{
                refused(1, 1),
                "connecting \"connect attempt #2\" attempts=2 | failed \"auth failed: bad token\""
                " | WARN runtime auth failed: bad token — stopping | stop",
            }));
}

TEST(ReconnectPolicy, AStepSetsOnlyItsOwnFields) {
  RuntimeStatus status{.state = RuntimeState::connected,
                       .url = "wss://h/p",
                       .owner_key = "k",
                       .message = "connected",
                       .last_activity_ms = 5,
                       .reconnect_attempts = 0};
  ReconnectPolicy policy;
  // `next` is called on a fresh policy with no `attempt()` first. Only the state and message
  // change; url, owner, activity and the attempt count of 0 stay as they were.
  policy.next(kClosed).status.apply(status);
  EXPECT_EQ(status, (RuntimeStatus{.state = RuntimeState::disconnected,
                                   .url = "wss://h/p",
                                   .owner_key = "k",
                                   .message = "connection closed",
                                   .last_activity_ms = 5,
                                   .reconnect_attempts = 0}));
  policy.attempt().apply(status);
  // The first `attempt()` after that `next` reports 2, and `owner_key` is untouched.
  EXPECT_EQ(status.reconnect_attempts, 2u);
  EXPECT_EQ(status.owner_key, "k");
}

}  // namespace
}  // namespace velmora::wsclient
