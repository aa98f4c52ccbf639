#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "host/app_handle.h"
#include "host/invocation.h"
#include "host/state.h"

namespace velmora::host {

// Raw 8-bit RGBA pixels, row by row.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Global hot keys.
enum Modifier : unsigned { kShift = 1u << 0, kControl = 1u << 1, kAlt = 1u << 2, kSuper = 1u << 3 };
struct Shortcut {
  unsigned modifiers = 0;  // Modifier bits
  std::string code;        // key code name: "Space", "KeyA", "Digit1"
  bool operator==(const Shortcut&) const = default;
};
enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;

// Tray icon and menus.
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
  std::string id;  // the tray icon's id
};
struct MenuEvent {
  std::string id;  // the activated item's id
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
};
class Menu {
 public:
  virtual ~Menu() = default;
};

struct TrayIconSpec {
  std::string id;
  std::optional<std::string> tooltip;
  Image icon;
  std::shared_ptr<Menu> menu;
  std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
  std::function<void(AppHandle&, const TrayEvent&)> on_tray_event;
  std::optional<std::string> title;
};

// What the setup step sees of the running application, beyond the handle.
class App : public AppHandle {
 public:
  virtual std::optional<Image> default_window_icon() const = 0;
  virtual std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(
      std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) = 0;
  virtual std::expected<std::shared_ptr<Menu>, std::string> create_menu(
      std::vector<std::shared_ptr<MenuItem>> items) = 0;
  // The icon stays registered with the application for the rest of the run.
  virtual std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) = 0;
  // Through the global hot-key plug-in; an error when it is not registered or the key is taken.
  virtual std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut) = 0;
};

// Plug-ins, in the order they are registered.
struct Plugin {
  enum class Kind { Dialog, Fs, Opener, GlobalShortcut };
  Kind kind;
  ShortcutHandler shortcut_handler;  // GlobalShortcut only
};
namespace plugins {
inline Plugin dialog() { return {Plugin::Kind::Dialog, {}}; }
inline Plugin fs() { return {Plugin::Kind::Fs, {}}; }
inline Plugin opener() { return {Plugin::Kind::Opener, {}}; }
inline Plugin global_shortcut(ShortcutHandler handler) {
  return {Plugin::Kind::GlobalShortcut, std::move(handler)};
}
}  // namespace plugins

// Takes a page command that is not a host facility. True when it consumed and answers the
// invocation; false leaves it to the host, which answers command_not_found.
using InvokeHandler = std::function<bool(Invocation&, AppHandle&)>;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;

class Application {
 public:
  virtual ~Application() = default;
  // Creates the windows, runs the setup step and the event loop on the calling (main) thread,
  // then ends the process with the loop's exit code.
  [[noreturn]] void run();

 protected:
  // The event loop; answers its exit code when it ends.
  virtual int run_loop() = 0;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  // False when a value of this type is managed already; the new one is dropped.
  template <class T>
  bool manage(T value) {
    return states_.manage(std::move(value));
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupFn setup);
  // Needs a display; the error says why the application could not be made.
  std::expected<std::unique_ptr<Application>, std::string> build(context::AppContext context) &&;

 private:
  std::vector<Plugin> plugins_;
  StateMap states_;
  InvokeHandler handler_;
  SetupFn setup_;
};

}  // namespace velmora::host
