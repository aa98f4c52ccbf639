/*
 * Builds the application's start-up context: the window configuration with its content security
 * policy, the asset table, a generated default icon, package information and the command grants.
 * CommandGrants copies the fixed command list into a vector sorted by name, so contains and allows
 * can use binary search. Each entry gets a default Grant, which is tied to the window "main" and
 * to local content only. context_thread_body builds the context on another thread and leaves it in
 * a shared slot for whoever holds the other reference.
 */
#include "context/app_context.h"

#include <algorithm>

namespace velmora::context {

namespace {

// The default permission sets of the host's built-in groups and of the message-dialog,
// file-access and link-opening facilities; the global hot key contributes nothing.
constexpr std::string_view kGrantedCommands[] = {
    // application (8)
    "app.bundle_type",
    "app.framework_version",
    "app.identifier",
    "app.name",
    "app.register_listener",
    "app.remove_listener",
    "app.supports_multiple_windows",
    "app.version",
    // message dialogs (3)
    "dialog.message",
    "dialog.open",
    "dialog.save",
    // events (4)
    "event.emit",
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    // file access (9)
    "fs.exists",
    "fs.mkdir",
    "fs.read_dir",
    "fs.read_file",
    "fs.read_text_file",
    "fs.read_text_file_lines",
    "fs.read_text_file_lines_next",
    "fs.scope_app_index",
    "fs.scope_app_recursive",
    // images (5)
    "image.from_bytes",
    "image.from_path",
    "image.new",
    "image.rgba",
    "image.size",
    // menus (22)
    "menu.append",
    "menu.create_default",
    "menu.get",
    "menu.insert",
    "menu.is_checked",
    "menu.is_enabled",
    "menu.items",
    "menu.new",
    "menu.popup",
    "menu.prepend",
    "menu.remove",
    "menu.remove_at",
    "menu.set_accelerator",
    "menu.set_as_app_menu",
    "menu.set_as_help_menu",
    "menu.set_as_window_menu",
    "menu.set_as_windows_menu",
    "menu.set_checked",
    "menu.set_enabled",
    "menu.set_icon",
    "menu.set_text",
    "menu.text",
    // paths (8)
    "path.basename",
    "path.dirname",
    "path.extname",
    "path.is_absolute",
    "path.join",
    "path.normalize",
    "path.resolve",
    "path.resolve_directory",
    // resources (1)
    "resources.close",
    // opening links (1)
    "opener.open",
    // tray (12)
    "tray.get_by_id",
    "tray.new",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_icon_with_as_template",
    "tray.set_menu",
    "tray.set_show_menu_on_left_click",
    "tray.set_temp_dir_path",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    // webview (4)
    "webview.get_all_webviews",
    "webview.internal_toggle_devtools",
    "webview.webview_position",
    "webview.webview_size",
    // window (28)
    "window.activity_name",
    "window.available_monitors",
    "window.current_monitor",
    "window.cursor_position",
    "window.get_all_windows",
    "window.inner_position",
    "window.inner_size",
    "window.internal_toggle_maximize",
    "window.is_always_on_top",
    "window.is_closable",
    "window.is_decorated",
    "window.is_enabled",
    "window.is_focused",
    "window.is_fullscreen",
    "window.is_maximizable",
    "window.is_maximized",
    "window.is_minimizable",
    "window.is_minimized",
    "window.is_resizable",
    "window.is_visible",
    "window.monitor_from_point",
    "window.outer_position",
    "window.outer_size",
    "window.primary_monitor",
    "window.scale_factor",
    "window.scene_identifier",
    "window.theme",
    "window.title",
};

// A black square with a short light-grey vertical bar in its middle.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Columns 7 and 8 are the two middle columns of a 16-wide icon. Rows 5 to 10 give a bar six
      // pixels tall, centred vertically.
      const bool bar = (x == 7 || x == 8) && y >= 5 && y <= 10;
      // Each pixel is four bytes in row-major order; for example, pixel x=3, y=2 starts at
      // (2*16+3)*4 = 140.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
      // The bar is grey 0xc8 in red, green and blue, and every other pixel is black. Alpha 0xff
      // makes every pixel opaque.
      p[0] = p[1] = p[2] = bar ? 0xc8 : 0x00;
      p[3] = 0xff;
    }
  }
  return px;
}
// This is computed at compile time into static storage, so the span that default_window_icon hands
// out stays valid for the whole program.
constexpr auto kIconPixels = make_icon();

}  // namespace

CommandGrants::CommandGrants() {
  entries_.reserve(std::size(kGrantedCommands));
  for (auto name : kGrantedCommands) entries_.push_back({name, Grant{}});
  // contains and allows rely on this sort; the order of kGrantedCommands itself does not matter.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.command < b.command; });
}

bool CommandGrants::contains(std::string_view command) const {
  // A probe Entry with an empty grant is enough, because the comparison looks only at the command
  // name.
  return std::binary_search(entries_.begin(), entries_.end(), Entry{command, {}},
                            [](const Entry& a, const Entry& b) { return a.command < b.command; });
}

bool CommandGrants::allows(std::string_view command, std::string_view window_label,
                           bool local_content) const {
  // This finds the first entry whose name is not before command. It is a match only if the names
  // are equal; otherwise the command is not granted.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), command,
                             [](const Entry& e, std::string_view c) { return e.command < c; });
  if (it == entries_.end() || it->command != command) return false;
  // A local-only grant refuses content that is not local. After that, the caller's window label
  // must equal the grant's window exactly.
  if (it->grant.local_only && !local_content) return false;
  return it->grant.window == window_label;
}

Icon default_window_icon() { return Icon{16, 16, kIconPixels}; }

std::string page_content_policy(std::string_view service_host) {
  // Copying into a std::string lets operator+ join the host with the literals. The host fills both
  // img-src and connect-src, and both allow only https.
  const std::string host(service_host);
  // The terminal draws its cells with style elements and style attributes of its own.
  return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline' "
         "https://fonts.googleapis.com; "
         "font-src https://fonts.gstatic.com; img-src https://" +
         host + "; media-src blob:; connect-src https://" + host +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

AppContext build_app_context(AssetTable assets, std::string_view service_host) {
  AppConfig config;
  config.csp = page_content_policy(service_host);
  // Designated initialisers must follow the members' declared order. grants is built fresh here,
  // and its constructor sorts the command list.
  return AppContext{
      .config = std::move(config),
      .assets = assets,
      .default_icon = default_window_icon(),
      .package = PackageInfo{.name = std::string(kProductName),
                             .version = Version{kVersionMajor, kVersionMinor, kVersionPatch, {}, {}},
                             .description = std::string(kDescription),
                             .package_name = std::string(kPackageName)},
      .grants = CommandGrants{},
  };
}

void context_thread_body(AssetTable assets, std::string service_host,
                         std::shared_ptr<std::optional<AppContext>> slot) {
  *slot = build_app_context(assets, service_host);
  // Dropping this thread's reference leaves the filled slot owned only by the other holders.
  slot.reset();
}

}  // namespace velmora::context
