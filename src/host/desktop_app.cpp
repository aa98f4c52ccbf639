// The application on GTK 3 and WebKitGTK: the window `main` with the embedded page served from
// the velmora:// scheme, the command bridge, events, dialogs and links.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "host/bridge.h"
#include "host/gtk_parts.h"
#include "host/main_thread.h"
#include "host/page_policy.h"
#include "host/page_scripts.h"
#include "platform/browser.h"
#include "platform/config_dir.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velmora::host::detail {

namespace {

// An address the webview reports; none reads as empty.
std::string_view address(const char* uri) { return uri ? std::string_view(uri) : std::string_view(); }

// The pixels are copied, so the Image does not depend on the context's icon storage.
Image to_image(const context::Icon& icon) {
  return Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
}

// The window's own background, seen until the webview paints its first frame.
void paint_background(GtkWidget* window, const context::Rgb& colour) {
  // The provider is attached to this window's style context only, at application priority, so it
  // overrides the theme's background.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule =
      fmt::format("window {{ background-color: rgb({},{},{}); }}", colour.red, colour.green, colour.blue);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so ours is dropped here.
  g_object_unref(css);
}

class MainWindow : public Window {
 public:
  // The widget pointers carry no reference of their own; destroyed() clears them when GTK destroys
  // the window.
  MainWindow(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {}

  std::expected<void, std::string> show() override {
    // Like every operation here, it goes through run_on_main and answers "the window is gone" once
    // destroyed() has run.
    return on_window([](GtkWidget* w) { gtk_widget_show(w); });
  }
  std::expected<void, std::string> hide() override {
    return on_window([](GtkWidget* w) { gtk_widget_hide(w); });
  }
  std::expected<void, std::string> set_focus() override {
    // GDK_CURRENT_TIME stands in for an input event's timestamp.
    return on_window([](GtkWidget* w) { gtk_window_present_with_time(GTK_WINDOW(w), GDK_CURRENT_TIME); });
  }
  std::expected<void, std::string> unminimize() override {
    return on_window([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  std::expected<bool, std::string> is_visible() override {
    return run_on_main([this]() -> std::expected<bool, std::string> {
      // The null check sits inside the function given to run_on_main, next to the use of the
      // pointer.
      if (!window_) return std::unexpected(std::string(kGone));
      return gtk_widget_get_visible(window_) != FALSE;
    });
  }

  // Main thread only.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The comma operator clears both pointers in one statement.
  void destroyed() { window_ = nullptr, view_ = nullptr; }

 private:
  static constexpr std::string_view kGone = "the window is gone";

  template <class F>
  std::expected<void, std::string> on_window(F f) {
    // Capturing f by reference works because run_on_main returns the function's own result, so the
    // function has run when it returns.
    return run_on_main([&]() -> std::expected<void, std::string> {
      if (!window_) return std::unexpected(std::string(kGone));
      f(window_);
      return {};
    });
  }

  GtkWidget* window_;
  WebKitWebView* view_;
};

class DesktopApp final : public App, public Application {
 public:
  // Members initialise in declaration order: plugins_ is filled before facilities() reads it, and
  // outbox_ and listeners_ exist before bridge_ keeps references to them. Each flush request from
  // the outbox posts flush() to the main thread.
  explicit DesktopApp(AppParts parts)
      : context_(std::move(parts.context)),
        plugins_(std::move(parts.plugins)),
        states_(std::move(parts.states)),
        setup_(std::move(parts.setup)),
        outbox_([this] { post_to_main([this] { flush(); }); }),
        bridge_(context_.grants, facilities(), std::move(parts.handler), *this, outbox_, listeners_) {}

  std::expected<void, std::string> init();

  // AppHandle
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    // Listeners are matched when the event is emitted; one that registers later does not receive
    // it. The call always reports success.
    auto listeners = listeners_.matching(event);
    outbox_.event(event, payload_json, listeners);
    return {};
  }
  std::expected<void, std::string> emit_tracked(std::string_view event, std::string payload_json,
                                                Taken taken) override {
    auto listeners = listeners_.matching(event);
    outbox_.event(event, payload_json, listeners, std::move(taken));
    return {};
  }
  std::optional<std::filesystem::path> config_dir() const override {
    return platform::app_config_dir(context_.config.identifier);
  }
  std::shared_ptr<Window> get_window(std::string_view label) override {
    return run_on_main([&]() -> std::shared_ptr<Window> {
      if (label != kMainWindow || !window_ || !window_->widget()) return nullptr;
      return window_;
    });
  }
  void exit(int code) override {
    // Posted so the code and the quit happen on the main thread; run_loop reads exit_code_ after
    // the loop returns.
    post_to_main([this, code] {
      exit_code_ = code;
      g_main_loop_quit(loop_);
    });
  }
  const StateMap& states() const override { return states_; }

  // App
  std::optional<Image> default_window_icon() const override {
    // Empty pixel data means the program has no built-in icon.
    if (context_.default_icon.rgba.empty()) return std::nullopt;
    return to_image(context_.default_icon);
  }
  std::expected<std::shared_ptr<MenuItem>, std::string> create_menu_item(
      std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) override {
    return run_on_main(
        [&] { return new_menu_item(std::move(id), std::move(label), enabled, std::move(accelerator)); });
  }
  std::expected<std::shared_ptr<Menu>, std::string> create_menu(
      std::vector<std::shared_ptr<MenuItem>> items) override {
    return run_on_main([&] { return new_menu(std::move(items)); });
  }
  std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) override {
    return run_on_main([&]() -> std::expected<void, std::string> {
      // trays_ holds the returned handle for the rest of the run, which keeps the icon registered.
      auto icon = new_tray_icon(*this, std::move(spec), themed_icon());
      if (!icon) return std::unexpected(icon.error());
      trays_.push_back(std::move(*icon));
      return {};
    });
  }
  std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut) override {
    return run_on_main([&]() -> std::expected<void, std::string> {
      // hot_keys_ is set in init() only when a GlobalShortcut plug-in was registered.
      if (!hot_keys_) return std::unexpected(std::string("the global shortcut plug-in is not registered"));
      return hot_keys_->register_shortcut(shortcut);
    });
  }

  // Application
  int run_loop() override;

 private:
  bool has_plugin(Plugin::Kind kind) const {
    for (const auto& p : plugins_)
      if (p.kind == kind) return true;
    return false;
  }
  Facilities facilities();
  // The application's icon name, when the icon theme has it (the program is installed).
  std::optional<std::string> themed_icon() const {
    const auto& name = context_.config.identifier;
    // The theme has the identifier's icon only when the program is installed; otherwise callers
    // fall back to the built-in icon.
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) return std::nullopt;
    return name;
  }
  void create_main_window();
  void flush();
  // Runs a script function of the page in order after those before; `done` with `data` once it
  // has settled, when given.
  void call_page(const std::string& script, std::vector<std::string> texts,
                 GAsyncReadyCallback done = nullptr, gpointer data = nullptr);
  void show_message(const std::string& text);
  std::expected<void, std::string> open_address(const std::string& address);
  void add_script(const char* source, const char* world);

  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer taken);

  context::AppContext context_;
  std::vector<Plugin> plugins_;
  StateMap states_;
  SetupFn setup_;
  PageOutbox outbox_;
  EventListeners listeners_;
  Bridge bridge_;

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<MainWindow> window_;
  std::vector<std::shared_ptr<void>> trays_;
  std::unique_ptr<HotKeys> hot_keys_;
  int exit_code_ = 0;
};

Facilities DesktopApp::facilities() {
  Facilities f;
  if (has_plugin(Plugin::Kind::Dialog))
    f.show_message = [this](const std::string& text) { show_message(text); };
  if (has_plugin(Plugin::Kind::Opener))
    f.open_address = [this](const std::string& address) { return open_address(address); };
  return f;
}

std::expected<void, std::string> DesktopApp::init() {
  // The windows' class names the application, whichever program file runs it.
  g_set_prgname(context_.config.identifier.c_str());
  // The tray icon and the global hot key are X11 facilities: prefer X11 (XWayland) where it exists.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    // The error names the DISPLAY value, or "" when it is unset.
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(
        fmt::format("failed to initialize GTK: cannot open display \"{}\"", display ? display : ""));
  }
  // Both parts of the class, as the launcher's StartupWMClass names them (GTK would capitalise
  // the second while it starts).
  gdk_set_program_class(context_.config.identifier.c_str());
  // Marks the thread that called init() as the main thread, the one the loop created next runs on.
  set_main_thread();
  loop_ = g_main_loop_new(nullptr, FALSE);
  context_.assets.setup();

  // Installed, the program's icon is in the icon theme at every size; else the built-in one.
  if (auto name = themed_icon())
    gtk_window_set_default_icon_name(name->c_str());
  else if (auto icon = default_window_icon()) {
    // The window keeps its own reference to the default icon, so ours is dropped right after.
    GdkPixbuf* pixbuf = new_pixbuf(*icon);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  // Website data (local storage among it) persists in the application's own folders. It holds
  // the page's own sign-in, so only the user may enter them.
  const auto& id = context_.config.identifier;
  auto data = platform::app_data_dir(id);
  auto cache = platform::app_cache_dir(id);
  // Failing to make a directory private is only a warning; the data manager still uses the
  // directory.
  for (const auto& dir : {data, cache})
    if (dir)
      if (auto kept = platform::keep_private_directory(*dir); !kept)
        log::warn(log::kProgramTarget, "{}: {}", util::to_utf8_lossy(dir->native()), kept.error());
  // A directory that cannot be resolved passes null, which leaves the choice of place to WebKit.
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", data ? data->c_str() : nullptr,
                                      "base-cache-directory", cache ? cache->c_str() : nullptr, nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  // The web context keeps its own reference to the data manager.
  g_object_unref(data_manager);

  // Secure, so that the page may record the microphone; never local, or module scripts stop.
  const std::string scheme(kOwnScheme);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        scheme.c_str());
  // serve gets this as its data, with no destroy notify, so the application must outlive the web
  // context.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve, this, nullptr);

  // The message handler lives only in a private world of the top frame; the page's own world sees
  // nothing but window.__VELMORA__.
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content_, scripts::kHandler,
                                                                       scripts::kWorld);
  // The detailed signal name connects on_message only to messages for this one handler.
  g_signal_connect(content_, (std::string("script-message-received::") + scripts::kHandler).c_str(),
                   G_CALLBACK(on_message), this);
  // The relay runs in the private world and the bridge in the page's world; the alert and link
  // scripts are added only with their plug-ins.
  add_script(scripts::kRelay, scripts::kWorld);
  add_script(scripts::kBridge, nullptr);
  if (has_plugin(Plugin::Kind::Dialog)) add_script(scripts::kAlert, nullptr);
  if (has_plugin(Plugin::Kind::Opener)) add_script(scripts::kLinks, nullptr);

  // Each GlobalShortcut plug-in replaces hot_keys_, so the last one registered is the one kept.
  for (auto& plugin : plugins_)
    if (plugin.kind == Plugin::Kind::GlobalShortcut) hot_keys_ = new_hot_keys(*this, plugin.shortcut_handler);
  return {};
}

void DesktopApp::add_script(const char* source, const char* world) {
  // Both kinds inject into the top frame at document start, before any of the page's own scripts
  // run.
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                               nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);
}

void DesktopApp::create_main_window() {
  // Only the first window configuration is used, so the configuration must list at least one
  // window.
  const context::WindowConfig& config = context_.config.windows.front();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(config.min_width);
  geometry.min_height = static_cast<int>(config.min_height);
  // Only the minimum-size fields of the geometry are applied, because only GDK_HINT_MIN_SIZE is
  // passed.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  paint_background(window, config.background);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content_, nullptr));
  // Colour channels scale from 0–255 to 0–1: 51 becomes 0.2 and 255 becomes 1.0.
  const GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                           config.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Media streams are on, so the page can ask for the microphone through on_permission.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Files dropped onto the window stay with the window; the page receives no drop.
  if (config.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view));

  // Every view signal gets this as its data; on_destroy ends the loop when the window goes.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // window_ exists before the load starts, so on_message and flush find the view from the first
  // message on.
  window_ = std::make_shared<MainWindow>(window, view);
  // For example, kOwnOrigin followed by config.url "index.html" makes the address that serve
  // answers.
  webkit_web_view_load_uri(view, (std::string(kOwnOrigin) + config.url).c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focus) gtk_window_present(GTK_WINDOW(window));
  }
}

int DesktopApp::run_loop() {
  // Posted so the window and the setup step run inside the loop; a failing setup prints its error
  // and ends the process with code 1.
  post_to_main([this] {
    create_main_window();
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     done.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  });
  // Blocks until exit() or on_destroy quits the loop.
  g_main_loop_run(loop_);
  return exit_code_;
}

// The texts as the arguments t0, t1, … of a script function, each handed over without a copy;
// none when there are none.
GVariant* script_arguments(std::vector<std::string> texts) {
  // A script without texts is called with null arguments.
  if (texts.empty()) return nullptr;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text moves to the heap; the GVariant's notify deletes it when the value is freed, so
    // the bytes are never copied.
    auto* text = new std::string(std::move(texts[i]));
    // A string's serialised form is its bytes and a NUL, which the string's own end provides.
    GVariant* value = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, text);
    g_variant_builder_add(&builder, "{sv}", fmt::format("t{}", i).c_str(), value);
  }
  // The finished dictionary has keys t0, t1, … in the order of the texts.
  return g_variant_builder_end(&builder);
}

void DesktopApp::flush() {
  PageOutbox::Batch batch = outbox_.take();
  // The outbox had nothing queued.
  if (batch.script.empty()) return;
  // Without a view the batch is dropped, and its receipts run at once, so tracked emitters are not
  // left waiting.
  if (!window_ || !window_->view()) {
    for (auto& taken : batch.taken) taken();
    return;
  }
  // The part calls are queued first, so the page holds every leading part before the batch's
  // script joins them.
  for (auto& part : batch.parts) call_page(part.script, std::move(part.texts));
  // The receipts wait until the page has run the script and its listeners have settled what they
  // returned; a page that went away meanwhile ends the call too, with an error.
  auto* taken = batch.taken.empty() ? nullptr : new std::vector<Taken>(std::move(batch.taken));
  call_page(batch.script, std::move(batch.texts), taken ? on_delivered : nullptr, taken);
}

void DesktopApp::call_page(const std::string& script, std::vector<std::string> texts,
                           GAsyncReadyCallback done, gpointer data) {
  GVariant* arguments = script_arguments(std::move(texts));
  // Sinking takes over the floating reference, so the value can be released after the call, which
  // holds its own.
  if (arguments) g_variant_ref_sink(arguments);
  // Without done the call's result is never collected.
  webkit_web_view_call_async_javascript_function(window_->view(), script.data(),
                                                 static_cast<gssize>(script.size()), arguments, nullptr,
                                                 nullptr, nullptr, done, data);
  if (arguments) g_variant_unref(arguments);
}

void DesktopApp::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  // Owning the vector here frees it on every path.
  std::unique_ptr<std::vector<Taken>> taken(static_cast<std::vector<Taken>*>(data));
  GError* error = nullptr;
  // The result and any error are discarded; the receipts run whether the script succeeded or
  // failed.
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  for (auto& receipt : *taken) receipt();
}

GtkWidget* message_box(GtkWidget* parent, GtkDialogFlags flags, GtkMessageType type, GtkButtonsType buttons,
                       const char* text) {
  GtkWidget* box =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, flags, type, buttons, "%s", text);
  // Every message box carries the product name as its title.
  gtk_window_set_title(GTK_WINDOW(box), std::string(context::kProductName).c_str());
  return box;
}

void DesktopApp::show_message(const std::string& text) {
  GtkWidget* parent = window_ ? window_->widget() : nullptr;
  GtkWidget* box =
      message_box(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text.c_str());
  // Not modal: the box destroys itself on any response and nothing waits for it.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

std::expected<void, std::string> DesktopApp::open_address(const std::string& address) {
  // The address is the handler's only argument: no shell ever sees it.
  auto started = platform::start_url_handler(address);
  if (!started) return std::unexpected(fmt::format("failed to open {}: {}", address, started.error()));
  return {};
}

void DesktopApp::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  // The request's full address and its path both go to serve_asset, with the configured content
  // security policy.
  auto answer = serve_asset(app->context_.assets, address(webkit_uri_scheme_request_get_uri(request)),
                            address(webkit_uri_scheme_request_get_path(request)), app->context_.config.csp);
  if (!answer) {
    // Any request serve_asset does not answer ends with a not-found error.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  // The body moves to the heap, and GBytes deletes it when the last reference goes, so the body is
  // not copied.
  auto* owned = new std::string(std::move(answer->body));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  const std::string reason(answer->reason);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), reason.c_str());
  const std::string& type = answer->content_type;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // fetch() reads the content type from real headers only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The content security policy header is set only when serve_asset gave one.
  if (answer->content_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The finished response holds what it needs; the local references are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void DesktopApp::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  // Only the program's own page is ever shown in the window (see on_decide_policy).
  if (!app->window_ || !app->window_->view() ||
      !own_address(address(webkit_web_view_get_uri(app->window_->view()))))
    return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The relay posts text; any other value is dropped.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The bridge reads the text during this call, so it can be freed right after.
  app->bridge_.receive(text);
  g_free(text);
}

gboolean DesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // Navigation in place and new-window requests share one decision, told apart by their kind.
      const auto verdict = decide_navigation(
          type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? NavigationKind::Navigate
                                                                : NavigationKind::NewWindow,
          address(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
      if (verdict.allow) {
        webkit_policy_decision_use(decision);
      } else {
        if (verdict.debug_line) log::debug(log::kProgramTarget, "{}", *verdict.debug_line);
        webkit_policy_decision_ignore(decision);
      }
      // TRUE tells WebKit the decision was made here.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A response the view cannot display is ignored instead of going to WebKit's default
      // handling.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE leaves every other decision to WebKit's defaults.
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Returning null means no new view is ever created for the page.
GtkWidget* DesktopApp::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean DesktopApp::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The page's address always goes into the request; the media fields are filled only for
  // user-media requests.
  PermissionRequest asked{.page_uri = address(webkit_web_view_get_uri(view))};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    asked.user_media = true;
    asked.audio = webkit_user_media_permission_is_for_audio_device(media);
    asked.video = webkit_user_media_permission_is_for_video_device(media);
    asked.display = webkit_user_media_permission_is_for_display_device(media);
  }
  if (allow_permission(asked))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // Every permission request is decided here, allowed or denied.
  return TRUE;
}

gboolean DesktopApp::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  GtkWidget* parent = app->window_ ? app->window_->widget() : nullptr;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      // Where the page's alert was not replaced, it still must not hold up the page.
      app->show_message(webkit_script_dialog_get_message(dialog));
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      // Answered asynchronously: the page waits, the event loop does not.
      GtkWidget* box =
          message_box(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                      GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, webkit_script_dialog_get_message(dialog));
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
      // The extra reference keeps the script dialog alive until the response handler closes it and
      // releases it.
      webkit_script_dialog_ref(dialog);
      // The unary plus turns the capture-less lambda into a plain function pointer, which
      // G_CALLBACK needs.
      g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                         webkit_script_dialog_confirm_set_confirmed(script_dialog,
                                                                    response == GTK_RESPONSE_YES);
                         webkit_script_dialog_close(script_dialog);
                         webkit_script_dialog_unref(script_dialog);
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       dialog);
      gtk_widget_show(box);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void DesktopApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document replaces the page and its listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<DesktopApp*>(self)->listeners_.clear();
}

void DesktopApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer) {
  // The end of the web process is only logged; nothing reloads the page.
  log::warn(log::kProgramTarget, "the page's web process ended ({})",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

void DesktopApp::on_destroy(GtkWidget*, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  // Clearing the pointers first makes later window calls answer "the window is gone" instead of
  // touching the destroyed widget.
  app->window_->destroyed();
  // The only window is gone: the application ends with code 0.
  app->exit_code_ = 0;
  g_main_loop_quit(app->loop_);
}

}  // namespace

GdkPixbuf* new_pixbuf(const Image& image) {
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so the
  // image may go afterwards.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::expected<std::unique_ptr<Application>, std::string> new_desktop_app(AppParts parts) {
  auto app = std::make_unique<DesktopApp>(std::move(parts));
  // When init() fails the application object is destroyed here, and only its error reaches the
  // caller.
  if (auto ready = app->init(); !ready) return std::unexpected(ready.error());
  return app;
}

}  // namespace velmora::host::detail
