/*
 * Tests the window toggling handlers and the desktop setup step against fakes that record what was
 * done to them. The toggling tests feed tray, hot key and menu inputs to the handlers and to
 * toggle_main_window, then compare the operations a FakeWindow logged with a table of expected
 * sequences for each starting state. The setup tests run setup over FakeDesktop, which keeps each
 * menu item, the menu, the tray spec and each registered shortcut it was asked to make. Its fail_
 * fields make any one of those steps fail. Each case builds a fresh fake, so recorded operations
 * never carry over between cases.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "util/logging.h"

namespace velmora::app {
namespace {

using host::ButtonState;
using host::MouseButton;
using host::TrayEvent;

// The window `main` as the handlers see it: what they did to it, in order.
struct FakeWindow : host::Window {
  // Starting state that the test sets; show and hide update it, and is_visible reports it unless
  // visibility_fails is set.
  bool visible = true;
  // Only unminimize changes this flag and is_visible never reads it, so a minimized window whose
  // visible flag is true counts as shown.
  bool minimized = false;
  bool visibility_fails = false;
  // Names of the show, hide, set_focus and unminimize calls in call order; is_visible is not
  // logged, so tests compare only the steps that act on the window.
  std::vector<std::string> ops;

  std::expected<void, std::string> show() override {
    ops.push_back("show");
    visible = true;
    return {};
  }
  std::expected<void, std::string> hide() override {
    ops.push_back("hide");
    visible = false;
    return {};
  }
  // Focus fails on every call, which shows the handler still goes on to unminimize after a refused
  // focus, as the reveal sequence expects.
  std::expected<void, std::string> set_focus() override {
    ops.push_back("focus");
    return std::unexpected("focus refused");  // errors are ignored
  }
  std::expected<void, std::string> unminimize() override {
    ops.push_back("unminimize");
    minimized = false;
    return {};
  }
  std::expected<bool, std::string> is_visible() override {
    // A failing query drives the branch where visibility is unknown.
    if (visibility_fails) return std::unexpected("the window is gone");
    return visible;
  }
};

class WindowApp : public testing::FakeApp {
 public:
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<host::Window> get_window(std::string_view label) override {
    // Only the label main resolves; any other label gets null.
    return label == "main" ? window : nullptr;
  }
};

// Keeps FakeApp's own get_window; the handlers must cope with what it returns without ending the
// app.
class NoWindowApp : public testing::FakeApp {};

// One entry per input path; act maps each one to a single handler call.
enum class Action { TrayLeftClick, HotKey, Show, Hide };

struct Case {
  const char* name;
  bool visible, minimized;
  Action action;
  // The expected ops log for that starting state and action.
  std::vector<std::string> ops;
};

// Feeds each action with the exact inputs that toggle: a left button released over the tray id,
// the toggle hot key pressed, or the show or hide menu id.
void act(host::AppHandle& app, Action action) {
  switch (action) {
    case Action::TrayLeftClick:
      handle_tray_event(
          app, TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up, "velmora-tray"});
      break;
    case Action::HotKey:
      handle_global_shortcut(app, toggle_hotkey(), host::ShortcutState::Pressed);
      break;
    case Action::Show:
      handle_menu_event(app, {"show"});
      break;
    case Action::Hide:
      handle_menu_event(app, {"hide"});
      break;
  }
}

// Visibility alone decides a toggle: a visible window, minimized or not, is hidden, and a hidden
// one gets show, focus, unminimize. The Show and Hide actions ignore the state.
TEST(WindowToggling, FollowsTheTableOfStates) {
  // The full reveal sequence; the refused focus does not cut it short.
  const std::vector<std::string> shown = {"show", "focus", "unminimize"};
  const Case cases[] = {
      {"shown, tray click", true, false, Action::TrayLeftClick, {"hide"}},
      {"shown, hot key", true, false, Action::HotKey, {"hide"}},
      {"shown, show", true, false, Action::Show, shown},
      {"shown, hide", true, false, Action::Hide, {"hide"}},
      {"minimized, tray click", true, true, Action::TrayLeftClick, {"hide"}},
      {"minimized, hot key", true, true, Action::HotKey, {"hide"}},
      {"minimized, show", true, true, Action::Show, shown},
      {"minimized, hide", true, true, Action::Hide, {"hide"}},
      {"hidden, tray click", false, false, Action::TrayLeftClick, shown},
      {"hidden, hot key", false, false, Action::HotKey, shown},
      {"hidden, show", false, false, Action::Show, shown},
      {"hidden, hide", false, false, Action::Hide, {"hide"}},
  };
  for (const auto& c : cases) {
    // A new app per case, so ops starts empty.
    WindowApp app;
    app.window->visible = c.visible;
    app.window->minimized = c.minimized;
    act(app, c.action);
    EXPECT_EQ(app.window->ops, c.ops) << c.name;
  }
}

TEST(WindowToggling, ShowsWhenVisibilityIsUnknownAndIgnoresAnAbsentWindow) {
  WindowApp app;
  app.window->visibility_fails = true;
  // An is_visible error is treated as hidden, so the toggle reveals the window.
  toggle_main_window(app);
  EXPECT_EQ(app.window->ops, (std::vector<std::string>{"show", "focus", "unminimize"}));

  NoWindowApp none;
  // Every action against an app without the main window must return without ending the app;
  // exit_code staying unset shows this.
  for (Action action : {Action::TrayLeftClick, Action::HotKey, Action::Show, Action::Hide}) act(none, action);
  EXPECT_FALSE(none.exit_code);
}

TEST(WindowToggling, OtherEventsDoNothing) {
  WindowApp app;
  // Only a Click of the left button in the Up state toggles; a press, other buttons, a double
  // click and hover events are passed over.
  const TrayEvent ignored_tray[] = {
      {TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down, "velmora-tray"},
      {TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up, "velmora-tray"},
      {TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up, "velmora-tray"},
      {TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up, "velmora-tray"},
      {TrayEvent::Kind::Enter, MouseButton::Left, ButtonState::Up, "velmora-tray"},
      {TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up, "velmora-tray"},
      {TrayEvent::Kind::Leave, MouseButton::Left, ButtonState::Up, "velmora-tray"},
  };
  for (const auto& e : ignored_tray) handle_tray_event(app, e);
  // The hot key must match exactly: fewer modifiers, an extra Alt or Super, or another key all
  // fail to toggle.
  const host::Shortcut ignored_keys[] = {
      {host::kControl, "Space"},
      {host::kControl | host::kShift | host::kAlt, "Space"},
      {host::kControl | host::kShift | host::kSuper, "Space"},
      {host::kControl | host::kShift, "KeyA"},
  };
  for (const auto& s : ignored_keys) handle_global_shortcut(app, s, host::ShortcutState::Pressed);
  // The right key, but released: only Pressed toggles.
  handle_global_shortcut(app, toggle_hotkey(), host::ShortcutState::Released);
  // Menu ids are compared exactly, so an empty id, a different case, a trailing space or the
  // tray's own id match no item.
  for (const char* id : {"", "Show", "quit ", "velmora-tray"}) handle_menu_event(app, {id});
  EXPECT_TRUE(app.window->ops.empty());
  EXPECT_FALSE(app.exit_code);
}

// quit asks for exit code 0 and leaves the window alone.
TEST(WindowToggling, QuitAsksForExitCodeZero) {
  WindowApp app;
  handle_menu_event(app, {"quit"});
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(app.window->ops.empty());
}

// The application as the setup step sees it: records what was made.
class FakeDesktop : public host::App {
 public:
  // Keeps what create_menu_item was given, so the test can check ids, labels, enabled flags and
  // accelerators.
  struct Item : host::MenuItem {
    std::string item_id, label;
    bool enabled;
    std::optional<std::string> accelerator;
    const std::string& id() const override { return item_id; }
  };
  struct ItemMenu : host::Menu {
    std::vector<std::shared_ptr<host::MenuItem>> items;
  };

  // A 2 by 1 image: two pixels at four bytes each give the eight bytes.
  std::optional<host::Image> icon = host::Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  // When set, each makes its matching call fail: fail_item only for the item with that id, the
  // others with their own text as the error.
  std::optional<std::string> fail_item, fail_menu, fail_tray, fail_shortcut;
  std::vector<std::shared_ptr<Item>> items;
  std::shared_ptr<ItemMenu> menu;
  std::optional<host::TrayIconSpec> tray;
  std::vector<host::Shortcut> shortcuts;
  // Host calls that do not build the tray are forwarded to this FakeApp, so exit codes and emitted
  // events land on it.
  testing::FakeApp handle;

  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    return handle.emit(event, std::move(payload));
  }
  std::optional<std::filesystem::path> config_dir() const override { return handle.config_dir(); }
  std::shared_ptr<host::Window> get_window(std::string_view) override { return nullptr; }
  void exit(int code) override { handle.exit(code); }
  const host::StateMap& states() const override { return handle.states(); }

  std::optional<host::Image> default_window_icon() const override { return icon; }
  std::expected<std::shared_ptr<host::MenuItem>, std::string> create_menu_item(
      std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) override {
    // Fails only for the named id, so a case can make the first item or the last one fail.
    if (fail_item && *fail_item == id) return std::unexpected("cannot make " + id);
    auto item = std::make_shared<Item>();
    item->item_id = std::move(id), item->label = std::move(label), item->enabled = enabled;
    item->accelerator = std::move(accelerator);
    items.push_back(item);
    return item;
  }
  std::expected<std::shared_ptr<host::Menu>, std::string> create_menu(
      std::vector<std::shared_ptr<host::MenuItem>> menu_items) override {
    if (fail_menu) return std::unexpected(*fail_menu);
    menu = std::make_shared<ItemMenu>();
    menu->items = std::move(menu_items);
    return menu;
  }
  std::expected<void, std::string> add_tray_icon(host::TrayIconSpec spec) override {
    if (fail_tray) return std::unexpected(*fail_tray);
    tray = std::move(spec);
    return {};
  }
  std::expected<void, std::string> register_global_shortcut(const host::Shortcut& shortcut) override {
    // The shortcut is recorded before any failure is returned, so an empty list proves
    // registration was never reached, not merely that it failed.
    shortcuts.push_back(shortcut);
    if (fail_shortcut) return std::unexpected(*fail_shortcut);
    return {};
  }
};

TEST(Setup, MakesTheTrayMenuIconAndHotKey) {
  // Captures log output, so the test can check that a successful setup writes no lines.
  log::ScopedCapture capture;
  FakeDesktop app;
  ASSERT_TRUE(setup(app));

  // Exactly three items, in the order show, hide, quit, each enabled and without an accelerator.
  ASSERT_EQ(app.items.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"show", "Показать окно"}, {"hide", "Скрыть в трей"}, {"quit", "Выйти"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(app.items[i]->item_id, expected[i].first);
    EXPECT_EQ(app.items[i]->label, expected[i].second);
    EXPECT_TRUE(app.items[i]->enabled);
    EXPECT_FALSE(app.items[i]->accelerator);
    EXPECT_EQ(app.menu->items[i], app.items[i]) << "the menu holds the items in order";
  }
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->id, "velmora-tray");
  EXPECT_EQ(app.tray->tooltip, "VELMORA Desktop");
  // The tray icon carries the window icon's pixel bytes.
  EXPECT_EQ(app.tray->icon.rgba, app.icon->rgba);
  EXPECT_EQ(app.tray->menu, app.menu);
  EXPECT_FALSE(app.tray->title);
  // The only shortcut registered is Control+Shift+Space.
  EXPECT_EQ(app.shortcuts, (std::vector<host::Shortcut>{{host::kControl | host::kShift, "Space"}}));
  EXPECT_TRUE(capture.lines().empty());

  // The tray's handlers are this application's: "quit" ends it with code 0.
  app.tray->on_menu_event(app, {"quit"});
  EXPECT_EQ(app.handle.exit_code, 0);
}

// With no window icon, setup builds a 1 by 1 image whose four RGBA bytes are all zero.
TEST(Setup, WithoutAWindowIconTheTrayShowsOneTransparentPixel) {
  FakeDesktop app;
  app.icon.reset();
  ASSERT_TRUE(setup(app));
  EXPECT_EQ(app.tray->icon.width, 1u);
  EXPECT_EQ(app.tray->icon.height, 1u);
  EXPECT_EQ(app.tray->icon.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Setup, AHotKeyThatCannotBeRegisteredIsOnlyAWarning) {
  log::ScopedCapture capture;
  FakeDesktop app;
  // A failed hot key registration is logged as a warning that carries the host's error text; setup
  // still succeeds and the tray is in place.
  app.fail_shortcut = "Ctrl+Shift+Space is already grabbed by another client";
  ASSERT_TRUE(setup(app));
  EXPECT_TRUE(app.tray);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"WARN velmora_desktop_lib: global shortcut register failed: "
                                      "Ctrl+Shift+Space is already grabbed by another client"}));
}

TEST(Setup, FailsWithTheErrorOfTheTrayMenuOrIcon) {
  struct FailCase {
    std::optional<std::string> item, menu, tray;
    std::string error;
  };
  // A failure at the first item (show) or the last (quit) aborts setup; the menu and tray errors
  // pass through unchanged.
  const FailCase cases[] = {
      {"show", {}, {}, "cannot make show"},
      {"quit", {}, {}, "cannot make quit"},
      {{}, "no menu", {}, "no menu"},
      {{}, {}, "no tray", "no tray"},
  };
  for (const auto& c : cases) {
    FakeDesktop app;
    // Only one step fails per case; the unset optionals leave the other steps working.
    app.fail_item = c.item, app.fail_menu = c.menu, app.fail_tray = c.tray;
    auto result = setup(app);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(app.shortcuts.empty()) << "nothing after the failed step";
  }
}

}  // namespace
}  // namespace velmora::app
