#include "wsclient/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::wsclient {
namespace {

using Outcome = std::optional<SessionError>;

const Outcome kClosed = std::nullopt;
const Outcome kRefused = SessionError{SessionError::Kind::Connect, "Connection refused"};
const Outcome kTimeout = SessionError{SessionError::Kind::Io, "register timeout"};
const Outcome kRejected = SessionError{SessionError::Kind::Auth, "bad token"};

std::string line(const StatusChange& change) {
  std::string text = std::string(to_string(change.state)) + " \"" + change.message + "\"";
  if (change.reconnect_attempts) text += " attempts=" + std::to_string(*change.reconnect_attempts);
  return text;
}

// The loop's steps for sessions that end one after another with `outcomes`, one line per step, as
// the loop takes them: the attempt's status, then the session's end, its log line and its wait.
std::vector<std::string> transcript(const std::vector<Outcome>& outcomes) {
  ReconnectPolicy policy;
  std::vector<std::string> lines;
  for (const auto& outcome : outcomes) {
    lines.push_back(line(policy.attempt()));
    const Decision decision = policy.next(outcome);
    lines.push_back(line(decision.status));
    if (decision.log)
      lines.push_back(std::string(log::level_name(decision.log->level)) + " " + decision.log->text);
    if (!decision.wait) {
      lines.push_back("stop");
      break;
    }
    lines.push_back("wait " + std::to_string(decision.wait->count()) + "s");
  }
  return lines;
}

std::vector<std::string> refused(int attempt, int backoff) {
  return {
      "connecting \"connect attempt #" + std::to_string(attempt) + "\" attempts=" + std::to_string(attempt),
      "disconnected \"error: connect failed: Connection refused\"",
      "WARN runtime session error: connect failed: Connection refused — backoff " + std::to_string(backoff) +
          "s",
      "wait " + std::to_string(backoff) + "s"};
}

TEST(ReconnectPolicy, FailuresBackOffFromOneSecondDoublingToAMinute) {
  std::vector<std::string> expected;
  const int backoffs[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int i = 0; i < 9; ++i)
    for (auto& l : refused(i + 1, backoffs[i])) expected.push_back(l);
  EXPECT_EQ(transcript(std::vector<Outcome>(9, kRefused)), expected);
}

TEST(ReconnectPolicy, AClosedSessionWaitsOneSecondAndAFailureAfterItTwo) {
  EXPECT_EQ(transcript({kRefused, kRefused, kClosed, kClosed, kTimeout}),
            (std::vector<std::string>{
                "connecting \"connect attempt #1\" attempts=1",
                "disconnected \"error: connect failed: Connection refused\"",
                "WARN runtime session error: connect failed: Connection refused — backoff 1s",
                "wait 1s",
                "connecting \"connect attempt #2\" attempts=2",
                "disconnected \"error: connect failed: Connection refused\"",
                "WARN runtime session error: connect failed: Connection refused — backoff 2s",
                "wait 2s",
                "connecting \"connect attempt #3\" attempts=3",
                "disconnected \"connection closed\"",
                "wait 1s",
                "connecting \"connect attempt #4\" attempts=4",
                "disconnected \"connection closed\"",
                "wait 1s",
                "connecting \"connect attempt #5\" attempts=5",
                "disconnected \"error: io: register timeout\"",
                "WARN runtime session error: io: register timeout — backoff 2s",
                "wait 2s",
            }));
}

TEST(ReconnectPolicy, ARejectedTokenStopsTheLoopAndKeepsTheAttemptNumber) {
  EXPECT_EQ(transcript({kRefused, kRejected, kRefused}),
            (std::vector<std::string>{
                "connecting \"connect attempt #1\" attempts=1",
                "disconnected \"error: connect failed: Connection refused\"",
                "WARN runtime session error: connect failed: Connection refused — backoff 1s",
                "wait 1s",
                "connecting \"connect attempt #2\" attempts=2",
                "failed \"auth failed: bad token\"",
                "WARN runtime auth failed: bad token — stopping",
                "stop",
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
  policy.next(kClosed).status.apply(status);
  EXPECT_EQ(status, (RuntimeStatus{.state = RuntimeState::disconnected,
                                   .url = "wss://h/p",
                                   .owner_key = "k",
                                   .message = "connection closed",
                                   .last_activity_ms = 5,
                                   .reconnect_attempts = 0}));
  policy.attempt().apply(status);
  EXPECT_EQ(status.reconnect_attempts, 2u);
  EXPECT_EQ(status.owner_key, "k");
}

}  // namespace
}  // namespace velmora::wsclient
