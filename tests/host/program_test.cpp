// The desktop program as the user meets it: its window with the embedded page, the tray and the
// global hot key, and how it ends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "x_session.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

// The page's theme colours for the background and for surfaces; an empty document is white.
bool page_colour(const std::string& pixel) { return pixel == "srgb(11,13,18)" || pixel == "srgb(18,22,30)"; }

std::unique_ptr<Program> start(const char* program, const AppFolders& folders,
                               std::map<std::string, std::string> env = {}) {
  auto all = folders.env();
  all.merge(env);
  return std::make_unique<Program>(std::vector<std::string>{program}, all);
}

bool main_window_visible() { return !visible_windows("VELMORA").empty(); }

std::size_t count_lines(const Program& app, const std::string& text) {
  auto lines = app.out_lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(Program, ShowsTheEmbeddedPageFromADarkFirstFrameAndEndsWithZeroWhenClosed) {
  XSession x({.window_manager = true});
  AppFolders folders;
  auto app = start(VELMORA_DESKTOP_PROGRAM, folders);
  const std::string window = wait_main_window(*app);
  ASSERT_FALSE(window.empty());
  // Before the page has painted, the window shows the page's background, never a light one.
  const Geometry whole{0, 0, 1280, 800};
  const int light = count_pixels(window, "srgb(246,245,244)", whole,
                                 std::string(VELMORA_TEST_ARTIFACTS) + "/first-frame.png", 5);
  EXPECT_LT(light, whole.width * whole.height / 20) << "the first screenshot is light";
  const Geometry size = window_geometry(window);
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 800);
  // The page's own colours are painted: the window shows the embedded page.
  const std::string artifact = std::string(VELMORA_TEST_ARTIFACTS) + "/main-window.png";
  EXPECT_TRUE(wait_until([&] { return page_colour(window_pixel(window, 1270, 790, artifact)); }));

  sh("xdotool windowsize " + window + " 400 300");
  EXPECT_TRUE(wait_until([&] {
    const Geometry g = window_geometry(window);
    return g.width == 900 && g.height == 600;
  })) << "the window cannot be made smaller than 900 x 600";

  sh("xdotool windowactivate --sync " + window + " key alt+F4");
  EXPECT_EQ(app->wait_exit(), 0);
}

// The webview's folders hold the page's own sign-in (its local storage, cookies and caches): only
// the user may enter them, a folder made earlier with a wider mode among them.
TEST(Program, KeepsTheWebviewsFoldersOpenToTheUserOnly) {
  XSession x({});
  AppFolders folders;
  const auto data = folders.root / "data" / "ru.velmora.desktop";
  const auto cache = folders.root / "cache" / "ru.velmora.desktop";
  std::filesystem::create_directories(data / "localstorage");
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  auto app = start(VELMORA_DESKTOP_PROGRAM, folders);
  ASSERT_FALSE(wait_main_window(*app).empty());
  const auto mode = [](const std::filesystem::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(cache), 0700u);
}

struct QuitCase {
  const char* name;
  const char* program;
  const char* scenario;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }
class QuitFromTray : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitFromTray, LeftClickTogglesAndQuitEndsWithZero) {
  XSession x({.tray = true});
  AppFolders folders;
  auto app = start(GetParam().program, folders, {{"VELMORA_TEST_SCENARIO", GetParam().scenario}});
  ASSERT_FALSE(wait_main_window(*app).empty());
  if (std::string(GetParam().scenario) == "hold") {
    ASSERT_TRUE(app->wait_out([](auto& l) { return l == "holding"; }));
  }

  std::string icon;
  ASSERT_TRUE(wait_until([&] {
    icon = sh("xdotool search --onlyvisible --classname '^velmora-tray$' 2>/dev/null");
    return !icon.empty();
  })) << "the icon sits in the tray";
  const Geometry g = window_geometry(icon);
  const std::string click = "xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " +
                            std::to_string(g.y + g.height / 2) + " click ";
  auto menu_open = [] {
    return !sh("xdotool search --onlyvisible --classname '^ru.velmora.desktop$' 2>/dev/null").empty();
  };

  // A left click hides the shown window and opens the menu; the next one shows it again.
  sh(click + "1");
  EXPECT_TRUE(wait_until([&] { return !main_window_visible() && menu_open(); }));
  sh("xdotool key Escape");
  EXPECT_TRUE(wait_until([&] { return !menu_open(); }));
  sh(click + "1");
  EXPECT_TRUE(wait_until([&] {
    return main_window_visible() &&
           sh("xdotool search --onlyvisible --classname '^ru.velmora.desktop$' | wc -l") == "2";
  }));

  // The menu's last item, "Выйти".
  sh("xdotool key Up Return");
  EXPECT_EQ(app->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, QuitFromTray,
                         ::testing::Values(QuitCase{"Desktop", VELMORA_DESKTOP_PROGRAM, "idle"},
                                           QuitCase{"WithWorkInFlight", VELMORA_HOST_TESTAPP, "hold"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotKey, OneTogglePerPressNoneOnReleaseOrWhileHeld) {
  XSession x({.fast_auto_repeat = true});
  AppFolders folders;
  auto app = start(VELMORA_HOST_TESTAPP, folders, {{"VELMORA_LOG", "velmora_desktop_lib=trace"}});
  ASSERT_FALSE(wait_main_window(*app).empty());

  // Held down until the key repeats: one toggle for the press, none for the repeats.
  sh("xdotool keydown ctrl+shift+space");
  ASSERT_TRUE(
      app->wait_err([](auto& l) { return l.ends_with("ignored an auto-repeat of Ctrl+Shift+Space"); }));
  // The press is reported on the other stream, which may be read later than the log line.
  ASSERT_TRUE(app->wait_out([](auto& l) { return l == "shortcut pressed"; }));
  EXPECT_EQ(count_lines(*app, "shortcut pressed"), 1u);
  EXPECT_EQ(count_lines(*app, "shortcut released"), 0u);
  sh("xdotool keyup space keyup shift keyup ctrl");
  ASSERT_TRUE(app->wait_out([](auto& l) { return l == "shortcut released"; }));
  EXPECT_EQ(count_lines(*app, "shortcut pressed"), 1u);
  EXPECT_TRUE(wait_until([] { return !main_window_visible(); }));

  sh("xdotool key ctrl+shift+space");
  ASSERT_TRUE(wait_until([&] { return count_lines(*app, "shortcut released") == 2; }));
  EXPECT_EQ(count_lines(*app, "shortcut pressed"), 2u);
  EXPECT_TRUE(wait_until(main_window_visible));

  // Other combinations are not taken.
  sh("xdotool key ctrl+space shift+space ctrl+alt+space ctrl+shift+a");
  app->write_line("exit 0");
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(count_lines(*app, "shortcut pressed"), 2u);
}

TEST(HotKey, HeldByAnotherClientGivesOneWarningAndTheTrayStillWorks) {
  XSession x({.tray = true});
  AppFolders first_folders, second_folders;
  auto first = start(VELMORA_HOST_TESTAPP, first_folders);
  ASSERT_FALSE(wait_main_window(*first).empty());
  auto second = start(VELMORA_HOST_TESTAPP, second_folders);
  auto warning = second->wait_err(
      [](auto& l) { return l.find("global shortcut register failed: ") != std::string::npos; });
  ASSERT_TRUE(warning);
  EXPECT_TRUE(
      warning->ends_with("WARN  velmora_desktop_lib] global shortcut register failed: "
                         "Ctrl+Shift+Space is already grabbed by another client"))
      << *warning;
  EXPECT_TRUE(wait_until([] {
    return sh("xdotool search --onlyvisible --classname '^velmora-tray$' | wc -l") == "2";
  })) << "both tray icons are up";
  // The second program has finished starting: both windows show.
  EXPECT_TRUE(wait_until([] { return visible_windows("VELMORA").size() == 2; }))
      << ::testing::PrintToString(second->err_lines());

  // The first program keeps the key.
  sh("xdotool key ctrl+shift+space");
  EXPECT_TRUE(first->wait_out([](auto& l) { return l == "shortcut released"; }))
      << "first program's output: " << ::testing::PrintToString(first->out_lines())
      << "\nits log: " << ::testing::PrintToString(first->err_lines())
      << "\nthe second's output: " << ::testing::PrintToString(second->out_lines());
  EXPECT_EQ(count_lines(*second, "shortcut pressed"), 0u);
  auto lines = second->err_lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](auto& l) { return l.find("global shortcut register failed") != std::string::npos; }),
      1);
}

}  // namespace
}  // namespace velmora::testing
