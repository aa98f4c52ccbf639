// The local panels in the desktop program's own window, on the real desktop side: the files tab
// on a temporary home, the terminal tab on a real shell, the processes tab on the real process
// table. The page is signed in by a stored sign-in that the host's test page leaves on the same
// origin; the tabs are driven with the pointer and the keyboard, and what they show is read
// from screenshots.

#include <gtest/gtest.h>

#include <fstream>

#include "x_session.h"

namespace velmora::testing {
namespace {

// Where the shell's tab buttons and the panels' rows sit in the 1280 x 800 window.
constexpr int kSidebar = 224;
int tab_y(int index) { return 64 + 40 * index + 18; }
enum Tab { kChat, kFiles, kTerminal, kProcesses };

class Panels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's test page runs on the program's origin with the same website data.
    {
      auto env = folders_.env();
      env["VELMORA_TEST_SCENARIO"] = "signed_in";
      Program seed({VELMORA_HOST_TESTAPP}, env);
      ASSERT_TRUE(seed.wait_report([](const nlohmann::json& r) { return r["token"] == "test-token"; }))
          << ::testing::PrintToString(seed.err_lines());
      seed.write_line("exit 0");
      ASSERT_EQ(seed.wait_exit(), 0);
    }
    auto env = folders_.env();
    env["HOME"] = home_.str();
    env["SHELL"] = "/bin/sh";
    app_ = std::make_unique<Program>(std::vector<std::string>{VELMORA_DESKTOP_PROGRAM}, env);
    window_ = wait_main_window(*app_);
    ASSERT_FALSE(window_.empty());
    // Signed in: the sidebar's logo tile is painted in the accent colour.
    ASSERT_TRUE(wait_until([&] { return window_pixel(window_, 20, 40) == "srgb(56,119,240)"; }))
        << "the shell did not show; " << ::testing::PrintToString(app_->err_lines());
  }

  void TearDown() override {
    if (!app_) return;
    sh("xdotool windowactivate --sync " + window_ + " key alt+F4");
    EXPECT_EQ(app_->wait_exit(), 0);
  }

  void click(int x, int y) {
    sh("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
       " click 1");
  }
  void open_tab(Tab tab) { click(kSidebar / 2, tab_y(tab)); }
  void type(const std::string& text) {
    const auto file = home_ / ".typed";
    std::ofstream(file) << text;
    sh("xdotool type --delay 10 --file " + file.string());
  }
  static std::string artifact(const std::string& name) {
    return std::string(VELMORA_TEST_ARTIFACTS) + "/panels-" + name + ".png";
  }
  // Waits until the screenshot shows at least `at_least` pixels of `colour` in `area`.
  bool shows(const std::string& name, Geometry area, const std::string& colour, int at_least, int fuzz = 0) {
    // Generous: screenshots are slow while other tests load the machine.
    return wait_until([&] { return count_pixels(window_, colour, area, artifact(name), fuzz) >= at_least; },
                      60s);
  }

  XSession x_{{.window_manager = true}};
  AppFolders folders_;
  TempDir home_;
  std::unique_ptr<Program> app_;
  std::string window_;
};

constexpr const char* kFg = "srgb(232,235,240)";
constexpr const char* kAccent = "srgb(56,119,240)";
// Six lines of 40 full blocks: a text file whose preview fills with the foreground colour.
const std::string kBlocks = [] {
  std::string text;
  for (int line = 0; line < 6; ++line) {
    for (int i = 0; i < 40; ++i) text += "\u2588";
    text += "\n";
  }
  return text;
}();

TEST_F(Panels, FilesTabListsTheHomeDirectoryAndPreviewsATextFile) {
  std::filesystem::create_directory(home_ / "alpha");
  std::ofstream(home_ / "notes.txt") << kBlocks;
  open_tab(kFiles);
  // The first row is the directory with its accent folder icon, the second the text file.
  const Geometry first_icon{kSidebar + 8, 54, 24, 24};
  ASSERT_TRUE(shows("files-listed", first_icon, "srgb(43,87,173)", 8, 12));
  const Geometry preview{kSidebar + 528 + 8, 64, 1280 - kSidebar - 528 - 16, 300};
  EXPECT_EQ(count_pixels(window_, kFg, preview), 0) << "nothing is previewed yet";

  click(kSidebar + 120, 98);
  EXPECT_TRUE(shows("files-preview", preview, kFg, 3000)) << "the blocks of notes.txt fill the preview";
}

// The peak memory of process `pid` so far, in kB (VmHWM).
std::size_t peak_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// A text file's name on a link to /dev/zero: its status says 0 bytes, so the view asks for its
// text. The read stops at the preview's size and the error bar says so; the program's memory stays
// far from what an endless device would take.
TEST_F(Panels, FilesTabShowsTheErrorOfADeviceBehindATextNameAndStaysSmall) {
  std::filesystem::create_symlink("/dev/zero", home_ / "README.txt");
  open_tab(kFiles);
  const Geometry first_row{kSidebar + 8, 54, 500, 24};
  ASSERT_TRUE(shows("files-device-listed", first_row, kFg, 20, 12));
  click(kSidebar + 120, 66);
  // The bar's text in the theme's danger colour, over the listing's first rows.
  const Geometry bar{kSidebar, 40, 528, 40};
  EXPECT_TRUE(shows("files-device-error", bar, "srgb(240,90,90)", 40, 12));
  EXPECT_LT(peak_kb(app_->pid()), 1024u * 1024u) << "kB at most";
}

TEST_F(Panels, FilesTabListsAFolderOf20000EntriesAndSelectsARowFarDown) {
  // Only the files of the last rows have text to preview.
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    std::ofstream file(home_ / name);
    if (i >= 19900) file << kBlocks;
  }
  open_tab(kFiles);
  const Geometry first_rows{kSidebar + 8, 56, 400, 60};
  ASSERT_TRUE(shows("files-20000", first_rows, kFg, 40, 10)) << "no rows";
  // The first file is opened and has the keyboard focus; End takes the listing to its last rows.
  click(kSidebar + 120, 62);
  sh("xdotool key End");
  // A row at the foot of the view, once the listing has got there, is one of the last files.
  const Geometry preview{kSidebar + 528 + 8, 64, 1280 - kSidebar - 528 - 16, 300};
  EXPECT_TRUE(wait_until(
      [&] {
        click(kSidebar + 120, 700);
        return count_pixels(window_, kFg, preview, artifact("files-far-down")) >= 3000;
      },
      60s))
      << "no file of the last rows fills the preview";
}

TEST_F(Panels, TerminalTabRunsEchoInARealShell) {
  open_tab(kTerminal);
  // Input typed before the spawn has answered would find no session: wait for the grey
  // "[velmora] ready." on the terminal's second line.
  const Geometry second_line{kSidebar + 8, 56, 200, 14};
  ASSERT_TRUE(shows("terminal-ready", second_line, "srgb(85,87,83)", 20)) << "the spawn did not answer";
  // Keys typed before the click has focused the terminal go elsewhere: wait for its solid cursor.
  click(700, 400);
  ASSERT_TRUE(shows("terminal-focused", Geometry{kSidebar + 8, 41, 200, 100}, kAccent, 80));
  // The shell's echo paints a bar in the theme's green; the typed line itself has no colour.
  type("echo '\\033[42m                                                  \\033[0m'\n");
  const Geometry terminal{kSidebar + 8, 40, 1280 - kSidebar - 16, 400};
  EXPECT_TRUE(shows("terminal", terminal, "srgb(60,200,130)", 3000));

  // Leaving the tab ends the session: its shell goes away.
  const std::string shells = "pgrep -P " + std::to_string(app_->pid()) + " -x sh";
  EXPECT_FALSE(sh(shells).empty());
  open_tab(kFiles);
  EXPECT_TRUE(wait_until([&] { return sh(shells).empty(); })) << "the shell outlived its tab";
}

// A program that writes without end: the page takes its output no faster than the terminal shows
// it, so the window still answers a click on another tab, which ends the session.
TEST_F(Panels, AFloodInTheTerminalLeavesTheWindowAnsweringATabSwitch) {
  open_tab(kTerminal);
  const Geometry second_line{kSidebar + 8, 56, 200, 14};
  ASSERT_TRUE(shows("flood-ready", second_line, "srgb(85,87,83)", 20)) << "the spawn did not answer";
  click(700, 400);
  ASSERT_TRUE(shows("flood-focused", Geometry{kSidebar + 8, 41, 200, 100}, kAccent, 80));
  type("yes " + std::string(64, 'x') + "\n");
  const Geometry terminal{kSidebar + 8, 40, 1280 - kSidebar - 16, 700};
  ASSERT_TRUE(shows("flood", terminal, kFg, 5000, 10)) << "the flood does not show";
  const std::string yes = "pgrep -s $(pgrep -P " + std::to_string(app_->pid()) + " -x sh) -x yes";
  EXPECT_FALSE(sh(yes).empty());

  open_tab(kFiles);
  // The files view's header: its path field, in the surface colour, where the terminal's header was.
  EXPECT_TRUE(shows("flood-switched", Geometry{kSidebar + 120, 14, 300, 16}, "srgb(18,22,30)", 3000, 3));
  EXPECT_TRUE(wait_until([&] { return sh(yes).empty(); })) << "the flood outlived its tab";
}

TEST_F(Panels, ProcessesTabMarksTheProgramsOwnProcess) {
  open_tab(kProcesses);
  // The table fills: rows of text under the sticky header.
  const Geometry table{kSidebar, 84, 1280 - kSidebar, 700};
  ASSERT_TRUE(shows("processes", table, kFg, 500, 5));
  // The filter field's frame turns to the accent colour once it has the focus.
  click(kSidebar + 400, 25);
  ASSERT_TRUE(shows("processes-focused", Geometry{kSidebar + 60, 6, 800, 4}, kAccent, 600));
  type("velmora-desktop");
  // Among the rows left the program's own carries the accent "self" mark beside its id.
  const Geometry pid_column{kSidebar, 84, 76, 700};
  EXPECT_TRUE(shows("processes-self", pid_column, kAccent, 6, 25));
}

}  // namespace
}  // namespace velmora::testing
