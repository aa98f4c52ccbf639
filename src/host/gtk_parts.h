#pragma once

// Pieces of the GTK application shared by its source files. GTK types are only declared here,
// so that this header stays cheap and portable code never sees GTK.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace velmora::host::detail {

// A new pixbuf holding a copy of the image (the caller owns the reference).
GdkPixbuf* new_pixbuf(const Image& image);

std::expected<std::shared_ptr<MenuItem>, std::string> new_menu_item(std::string id, std::string label,
                                                                    bool enabled,
                                                                    std::optional<std::string> accelerator);
std::expected<std::shared_ptr<Menu>, std::string> new_menu(std::vector<std::shared_ptr<MenuItem>> items);
// The returned object keeps the icon alive. With `icon_name` the icon theme's image of that name
// stands in for the image that `spec` carries.
std::expected<std::shared_ptr<void>, std::string> new_tray_icon(AppHandle& app, TrayIconSpec spec,
                                                                std::optional<std::string> icon_name);

// The global hot-key plug-in's back end.
class HotKeys {
 public:
  virtual ~HotKeys() = default;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
};
std::unique_ptr<HotKeys> new_hot_keys(AppHandle& app, ShortcutHandler handler);

struct AppParts {
  context::AppContext context;
  std::vector<Plugin> plugins;
  StateMap states;
  InvokeHandler handler;
  SetupFn setup;
};
std::expected<std::unique_ptr<Application>, std::string> new_desktop_app(AppParts parts);

}  // namespace velmora::host::detail
