#include "wsclient/runtime.h"

#include <boost/asio/post.hpp>

#include <mutex>

#include "util/json_writer.h"
#include "util/logging.h"
#include "wsclient/connection.h"
#include "wsclient/loop.h"

namespace velmora::wsclient {

struct Runtime::Shared {
  Shared(std::string url, CallHandler c, Timings t) : ws_url(url), timings(t), calls(std::move(c)) {
    inner.ws_url = std::move(url);
  }
  const std::string ws_url;
  const Timings timings;
  const CallHandler calls;
  std::mutex trust_mutex;
  std::shared_ptr<TrustStore> trust;  // made for the first connection
  util::AsyncMutex mutex;
  RuntimeInner inner;
};

std::string_view to_string(RuntimeState state) {
  switch (state) {
    case RuntimeState::idle:
      return "idle";
    case RuntimeState::connecting:
      return "connecting";
    case RuntimeState::connected:
      return "connected";
    case RuntimeState::disconnected:
      return "disconnected";
    case RuntimeState::failed:
      return "failed";
  }
  return "idle";
}

std::string status_json(const RuntimeStatus& s) {
  util::JsonWriter w(160);
  w.begin_object()
      .field("state", to_string(s.state))
      .field("url", s.url)
      .field("owner_key", s.owner_key)
      .field("email", s.email)
      .field("message", s.message)
      .field("last_activity_ms", s.last_activity_ms)
      .field("reconnect_attempts", s.reconnect_attempts)
      .end_object();
  return w.take();
}

Runtime::Runtime(std::string ws_url, CallHandler calls, Timings timings)
    : shared_(std::make_shared<Shared>(std::move(ws_url), std::move(calls), timings)) {}

asio::awaitable<Runtime::Lock> Runtime::lock() const {
  auto guard = co_await shared_->mutex.lock();
  co_return Lock(std::move(guard), &shared_->inner);
}

const std::string& Runtime::ws_url() const { return shared_->ws_url; }
const Timings& Runtime::timings() const { return shared_->timings; }
const CallHandler& Runtime::calls() const { return shared_->calls; }

std::shared_ptr<TrustStore> Runtime::trust_store() const {
  std::lock_guard lock(shared_->trust_mutex);
  if (!shared_->trust) shared_->trust = system_trust_store();
  return shared_->trust;
}

void TaskHandle::abort() const {
  boost::asio::post(control_->strand, [control = control_] { control->stop(); });
}

void emit_status(util::EventSink& events, const RuntimeStatus& status) {
  auto sent = events.emit("runtime:status", status_json(status));
  if (!sent) log::warn(log::kWsclientTarget, "emit runtime:status failed: {}", sent.error());
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> restart(util::EventSink& events, Runtime runtime, std::optional<std::string> token) {
  auto held = co_await runtime.lock();
  restart_locked(events, runtime, held, std::move(token));
}

void restart_locked(util::EventSink& events, const Runtime& runtime, Runtime::Lock& held,
                    std::optional<std::string> token) {
  RuntimeInner& inner = *held;
  if (inner.session_task) {
    TaskHandle old = std::move(*inner.session_task);
    inner.session_task.reset();
    old.abort();
  }
  inner.token = token;
  if (token) {
    inner.status = RuntimeStatus{.state = RuntimeState::connecting, .url = inner.ws_url};
    emit_status(events, inner.status);
    auto started = start_loop(events, runtime, inner.ws_url, std::move(*token));
    if (started) {
      inner.session_task = std::move(*started);
      return;
    }
    inner.status.state = RuntimeState::failed;
    inner.status.message = std::move(started.error());
    emit_status(events, inner.status);
  } else {
    inner.status = RuntimeStatus{};
    emit_status(events, inner.status);
  }
}

}  // namespace velmora::wsclient
