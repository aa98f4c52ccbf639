#include "wsclient/policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::wsclient {

void StatusChange::apply(RuntimeStatus& status) const {
  status.state = state;
  status.message = message;
  if (reconnect_attempts) status.reconnect_attempts = *reconnect_attempts;
}

StatusChange ReconnectPolicy::attempt() const {
  return {RuntimeState::connecting, fmt::format("connect attempt #{}", attempt_), attempt_};
}

Decision ReconnectPolicy::next(const std::optional<SessionError>& outcome) {
  Decision decision;
  if (!outcome) {
    decision.status = {RuntimeState::disconnected, "connection closed", std::nullopt};
    backoff_ = static_cast<std::uint32_t>(INITIAL_BACKOFF.count());
  } else if (outcome->kind == SessionError::Kind::Auth) {
    decision.status = {RuntimeState::failed, outcome->text(), std::nullopt};
    decision.log =
        LogLine{log::Level::Warn, fmt::format("runtime auth failed: {} — stopping", outcome->detail)};
    return decision;
  } else {
    const std::string text = outcome->text();
    decision.status = {RuntimeState::disconnected, "error: " + text, std::nullopt};
    decision.log =
        LogLine{log::Level::Warn, fmt::format("runtime session error: {} — backoff {}s", text, backoff_)};
  }
  decision.wait = std::chrono::seconds(backoff_);
  backoff_ = std::min(backoff_ * 2, static_cast<std::uint32_t>(MAX_BACKOFF.count()));
  ++attempt_;
  return decision;
}

}  // namespace velmora::wsclient
