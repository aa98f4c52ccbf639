/*
 * Keeps each emitted event in a list under one mutex and wakes the condition variable, so wait_for
 * re-checks its predicate against the recorded list after every emit. After fail_emits, emit
 * returns the stored error and records nothing. emit_tracked records as emit does, then runs the
 * receipt at once, or queues it between hold_receipts and release_receipts.
 */
#include "support/fake_app.h"

namespace velmora::testing {

std::expected<void, std::string> FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (emit_error_) return std::unexpected(*emit_error_);
  events_.push_back({std::string(event), std::move(payload_json)});
  cv_.notify_all();
  return {};
}

std::expected<void, std::string> FakeApp::emit_tracked(std::string_view event, std::string payload_json,
                                                       Taken taken) {
  // emit takes and drops the mutex itself, so it runs before the lock below; the receipt is kept
  // or run even when emit failed.
  auto emitted = emit(event, std::move(payload_json));
  {
    std::lock_guard lock(mutex_);
    if (holding_) {
      held_.push_back(std::move(taken));
      return emitted;
    }
  }
  taken();
  return emitted;
}

void FakeApp::hold_receipts() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeApp::release_receipts() {
  std::vector<Taken> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Held receipts are swapped out under the lock and run after it is dropped, so a receipt that
    // emits again does not block on the same mutex.
    held.swap(held_);
  }
  for (auto& taken : held) taken();
}

std::vector<Event> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> FakeApp::events_named(std::string_view name) const {
  std::vector<Event> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(e);
  return out;
}

bool FakeApp::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void FakeApp::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_error_ = std::move(error);
}

}  // namespace velmora::testing
