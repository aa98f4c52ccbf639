#pragma once

#include <expected>
#include <string>

#include "host/app.h"

namespace velmora::app {

// The application's setup step: tray menu, tray icon, the global hot key and the start-up
// connection of the runtime link. Runs once on the main thread; an error is fatal.
std::expected<void, std::string> setup(host::App& app);

// Ctrl+Shift+Space, without auto-repeat.
host::Shortcut toggle_hotkey();

// Shows the window `main` when it is hidden (focused and restored), hides it when it is visible.
void toggle_main_window(host::AppHandle& app);
void show_main_window(host::AppHandle& app);

void handle_tray_event(host::AppHandle& app, const host::TrayEvent& event);
void handle_menu_event(host::AppHandle& app, const host::MenuEvent& event);
void handle_global_shortcut(host::AppHandle& app, const host::Shortcut& shortcut, host::ShortcutState state);

}  // namespace velmora::app
