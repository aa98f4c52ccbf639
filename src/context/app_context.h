#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.h"
#include "context/identity.h"

namespace velmora::context {

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// The settings of the window `main` that the host applies; every other one is at its default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title{kProductName};
  double width = 1280, height = 800;
  double min_width = 900, min_height = 600;
  bool resizable = true;
  bool visible = true, focus = true;
  bool drag_drop_enabled = true;  // dropped files go to the window, not the page
  // The page's own background, painted from the window's first frame on so that no other colour
  // shows before the page does.
  Rgb background{0x0b, 0x0d, 0x12};
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kAppIdentifier};
  std::vector<WindowConfig> windows = {WindowConfig{}};
  std::optional<std::string> csp;  // the page's content security policy (page_content_policy)
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string description;
  std::string package_name;
};

// 16 x 16 RGBA pixels.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

// What the page may call of the host's own facilities: every grant allows only the local page
// content of one window, from any of its webviews.
struct Grant {
  bool local_only = true;
  std::string_view window = "main";
  std::string_view webview = "*";
};

class CommandGrants {
 public:
  struct Entry {
    std::string_view command;  // "group.command"
    Grant grant;
  };
  CommandGrants();

  // Whether `command` may be called from the window `window_label` by content of the given kind.
  bool allows(std::string_view command, std::string_view window_label, bool local_content) const;
  bool contains(std::string_view command) const;
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by command
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  Icon default_icon;
  PackageInfo package;
  CommandGrants grants;
};

Icon default_window_icon();

// What the page may load and run, for a page built for the service at `service_host` (host and
// port): its own script and style sheet, the fonts service's style sheet and font files, the
// service's pictures and connections, recordings played back from memory; no inline script.
std::string page_content_policy(std::string_view service_host);

// The context of a page built for the service at `service_host`.
AppContext build_app_context(AssetTable assets, std::string_view service_host);

// Body of the start-up thread: builds the context and leaves it in the shared slot.
void context_thread_body(AssetTable assets, std::string service_host,
                         std::shared_ptr<std::optional<AppContext>> slot);

}  // namespace velmora::context
