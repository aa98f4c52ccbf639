#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/state.h"
#include "util/event_sink.h"

namespace velmora::host {

// A window of the application; each operation is carried out by the event loop.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
};

// The application as commands, tasks and handlers see it; usable from any thread and alive for
// the whole run.
class AppHandle : public util::EventSink {
 public:
  // The application's configuration directory; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  virtual const StateMap& states() const = 0;

  template <class T>
  T& state() const {
    return states().template get<T>();
  }
};

}  // namespace velmora::host
