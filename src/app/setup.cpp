#include "app/setup.h"

#include <array>

#include "app/startup.h"
#include "util/logging.h"

namespace velmora::app {

namespace {

struct ItemSpec {
  const char* id;
  const char* label;
};
constexpr std::array<ItemSpec, 3> kTrayMenu = {{
    {"show", "Показать окно"},
    {"hide", "Скрыть в трей"},
    {"quit", "Выйти"},
}};

// Shown, focused and restored, in this order; window operations ignore their errors.
void show_focused(host::Window& window) {
  (void)window.show();
  (void)window.set_focus();
  (void)window.unminimize();
}

}  // namespace

host::Shortcut toggle_hotkey() { return host::Shortcut{host::kControl | host::kShift, "Space"}; }

std::expected<void, std::string> setup(host::App& app) {
  std::vector<std::shared_ptr<host::MenuItem>> items;
  for (const auto& spec : kTrayMenu) {
    auto item = app.create_menu_item(spec.id, spec.label, true, std::nullopt);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  auto menu = app.create_menu(std::move(items));
  if (!menu) return std::unexpected(menu.error());

  // Without a window icon the tray shows one fully transparent pixel.
  host::Image icon = app.default_window_icon().value_or(host::Image{1, 1, {0, 0, 0, 0}});
  auto tray = app.add_tray_icon(host::TrayIconSpec{
      .id = "velmora-tray",
      .tooltip = "VELMORA Desktop",
      .icon = std::move(icon),
      .menu = std::move(*menu),
      .on_menu_event = handle_menu_event,
      .on_tray_event = handle_tray_event,
      .title = std::nullopt,
  });
  if (!tray) return std::unexpected(tray.error());

  if (auto registered = app.register_global_shortcut(toggle_hotkey()); !registered)
    log::warn(log::kProgramTarget, "global shortcut register failed: {}", registered.error());

  start_saved_token_connection(app);
  return {};
}

void toggle_main_window(host::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  auto visible = window->is_visible();
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  show_focused(*window);
}

void show_main_window(host::AppHandle& app) {
  if (auto window = app.get_window("main")) show_focused(*window);
}

void handle_tray_event(host::AppHandle& app, const host::TrayEvent& event) {
  if (event.kind == host::TrayEvent::Kind::Click && event.button == host::MouseButton::Left &&
      event.state == host::ButtonState::Up)
    toggle_main_window(app);
}

void handle_menu_event(host::AppHandle& app, const host::MenuEvent& event) {
  if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "hide") {
    if (auto window = app.get_window("main")) (void)window->hide();
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void handle_global_shortcut(host::AppHandle& app, const host::Shortcut& shortcut, host::ShortcutState state) {
  if (state == host::ShortcutState::Pressed && shortcut == toggle_hotkey()) toggle_main_window(app);
}

}  // namespace velmora::app
