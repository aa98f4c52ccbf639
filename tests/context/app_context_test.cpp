/*
 * Tests the application context built at start-up. The cases cover the configuration and package
 * data that build_app_context derives from the embedded assets and a service host, the default
 * window icon, and the table of command grants. They also cover the thread body that fills a
 * shared slot with the finished context.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace velmora::context {
namespace {

TEST(AppContext, ConfigurationAndPackage) {
  const AppContext ctx = build_app_context(embedded_assets(), "svc.example:8443");
  EXPECT_EQ(ctx.config.product_name, "VELMORA");
  EXPECT_EQ(ctx.config.version, VELMORA_PROJECT_VERSION);
  EXPECT_EQ(ctx.config.identifier, "ru.velmora.desktop");
  EXPECT_EQ(
      ctx.config.csp,
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src https://fonts.gstatic.com; img-src https://svc.example:8443; media-src blob:; "
      "connect-src https://svc.example:8443; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VELMORA");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.background, (Rgb{11, 13, 18})) << "the page's background, #0b0d12";
  const Version& v = ctx.package.version;
  // The package version, joined as major.minor.patch, must equal the project version string.
  EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch),
            VELMORA_PROJECT_VERSION);
  EXPECT_EQ(ctx.package.description.size(), 55u);
  EXPECT_EQ(ctx.package.package_name, "velmora-desktop");
}

TEST(AppContext, DefaultIconIsABlackSquareWithALightBar) {
  const Icon icon = default_window_icon();
  // 16 by 16 pixels at four RGBA bytes each make 1024 bytes.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // Returns the four bytes of pixel (x, y) in row-major order; for example, (7, 8) starts at
  // (8*16+7)*4 = 540.
  auto px = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 16 + x) * 4), 4); };
  EXPECT_EQ(px(0, 0)[0], 0);
  EXPECT_EQ(px(0, 0)[3], 255);
  EXPECT_GT(px(7, 8)[0], 0x90);  // the bar
  EXPECT_EQ(px(7, 1)[0], 0);     // short: not the full height
}

TEST(CommandGrants, Groups) {
  const CommandGrants grants;
  ASSERT_EQ(grants.entries().size(), 105u);
  std::map<std::string, int> groups;
  std::string previous;
  for (const auto& e : grants.entries()) {
    // previous starts empty, which sorts below any command, and the strict less-than rejects both
    // disorder and repeats.
    EXPECT_LT(previous, e.command);  // sorted, no duplicates
    previous = std::string(e.command);
    // Groups commands by the text before the first dot; the counts below add up to the 105
    // entries.
    groups[std::string(e.command.substr(0, e.command.find('.')))]++;
  }
  const std::map<std::string, int> expected = {{"app", 8},    {"dialog", 3}, {"event", 4},   {"fs", 9},
                                               {"image", 5},  {"menu", 22},  {"path", 8},    {"resources", 1},
                                               {"opener", 1}, {"tray", 12},  {"webview", 4}, {"window", 28}};
  EXPECT_EQ(groups, expected);
}

TEST(CommandGrants, OnlyLocalContentOfTheMainWindow) {
  const CommandGrants grants;
  // allows takes the command, the window label and whether the content is local, and all three
  // must match.
  EXPECT_TRUE(grants.allows("event.listen", "main", true));
  EXPECT_TRUE(grants.allows("dialog.message", "main", true));
  EXPECT_TRUE(grants.allows("opener.open", "main", true));
  EXPECT_FALSE(grants.allows("event.listen", "main", false));
  EXPECT_FALSE(grants.allows("event.listen", "other", true));
  EXPECT_FALSE(grants.allows("fs_list", "main", true));  // desktop commands are not grants
  EXPECT_FALSE(grants.allows("global_shortcut.register", "main", true));
  EXPECT_FALSE(grants.contains("shell.execute"));
}

TEST(AppContext, BuiltOnTheStartUpThread) {
  auto slot = std::make_shared<std::optional<AppContext>>();
  // The lambda copies slot, so the thread holds a second reference until its body ends.
  std::thread t([slot]() mutable { context_thread_body(embedded_assets(), "svc.example", slot); });
  t.join();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(slot.use_count(), 1);  // the thread let go of its hold
  EXPECT_EQ((*slot)->assets.entries().size(), 3u);
}

}  // namespace
}  // namespace velmora::context
