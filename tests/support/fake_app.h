#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"

namespace velmora::testing {

struct Event {
  std::string name;
  std::string payload;
};

// An application handle without a window: records events, resolves the configuration directory
// to a folder the test chooses, and manages state like the real one.
class FakeApp : public host::AppHandle {
 public:
  explicit FakeApp(std::optional<std::filesystem::path> config_dir = std::nullopt)
      : config_dir_(std::move(config_dir)) {}

  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  // Recorded as emit records; the receipt is kept back while receipts are held.
  std::expected<void, std::string> emit_tracked(std::string_view event, std::string payload_json,
                                                Taken taken) override;
  std::optional<std::filesystem::path> config_dir() const override { return config_dir_; }
  std::shared_ptr<host::Window> get_window(std::string_view) override { return nullptr; }
  void exit(int code) override { exit_code = code; }
  const host::StateMap& states() const override { return states_; }
  host::StateMap& mutable_states() { return states_; }

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // Waits until `pred` holds for the recorded events; false on timeout.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Makes emit fail with this text from now on (none: succeed again).
  void fail_emits(std::optional<std::string> error);
  // A page that has not taken its tracked events yet: their receipts wait until release_receipts,
  // which also ends the holding.
  void hold_receipts();
  void release_receipts();

  std::optional<int> exit_code;

 private:
  std::optional<std::filesystem::path> config_dir_;
  host::StateMap states_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::string> emit_error_;
  bool holding_ = false;
  std::vector<Taken> held_;
};

}  // namespace velmora::testing
