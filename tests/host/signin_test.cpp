// The program's page against the stand-in service: sign-in in the window, the token handed to the
// runtime link, the sidebar following the link, a restart that keeps the sign-in, and sign-out.

#include <gtest/gtest.h>

#include <algorithm>

#include "service/sandbox.h"
#include "x_session.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kAccent = "srgb(56,119,240)";
constexpr const char* kSuccess = "srgb(60,200,130)";
constexpr int kSidebar = 224;

std::string artifact(const std::string& name) { return std::string(VELMORA_TEST_ARTIFACTS) + "/" + name; }

// The login screen's main button: a wide accent bar in the middle of the window.
bool login_screen_shown(const std::string& window, const std::string& save_as = {}) {
  const Geometry g = window_geometry(window);
  return count_pixels(window, kAccent, {g.width / 2 - 150, g.height / 2 - 150, 300, 300}, save_as) > 4000;
}

// The sidebar's status dot and footer dot in the colour of "connected".
bool sidebar_connected(const std::string& window, const std::string& save_as = {}) {
  const Geometry g = window_geometry(window);
  return count_pixels(window, kSuccess, {0, 0, kSidebar, g.height}, save_as) >= 40;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = ServiceSandbox::unavailable()) GTEST_SKIP() << *reason;
    x_.emplace(XSession::Options{.window_manager = true});
    sandbox_.emplace();
  }

  std::unique_ptr<Program> start() {
    return std::make_unique<Program>(sandbox_->inside({VELMORA_DESKTOP_PROGRAM}), folders_.env());
  }

  StandInService& service() { return sandbox_->service(); }

  // The first "register" frame at event index `from` or later, on any connection.
  std::optional<json> register_frame(std::size_t from) {
    auto text = service().wait(
        [](const ServiceEvent& e) {
          return e["ev"] == "text" &&
                 e["data"].get<std::string>().find(R"("type":"register")") != std::string::npos;
        },
        from, std::chrono::seconds(30));
    if (!text) return std::nullopt;
    return json::parse((*text)["data"].get<std::string>());
  }

  std::optional<XSession> x_;
  std::optional<ServiceSandbox> sandbox_;
  AppFolders folders_;
};

TEST_F(SignIn, HandsTheTokenToTheLinkKeepsItAcrossARestartAndSignsOut) {
  std::string window;
  {
    auto app = start();
    window = wait_main_window(*app);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(wait_until([&] { return login_screen_shown(window, artifact("signin-login.png")); }))
        << "no login screen";
    EXPECT_FALSE(sidebar_connected(window));

    type_into(window, "demo@velmora.test", "Tab");
    type_into(window, "velmora", "Return");
    auto login = service().wait([](const ServiceEvent& e) {
      return e["ev"] == "http" && e["method"] == "POST" && e["target"] == "/api/auth/login";
    });
    ASSERT_TRUE(login) << ::testing::PrintToString(app->err_lines());
    EXPECT_EQ((*login)["method"], "POST");
    EXPECT_EQ((*login)["status"], 200);
    EXPECT_EQ((*login)["origin"], "velmora://localhost");
    EXPECT_EQ((*login)["body"]["email"], "demo@velmora.test");
    EXPECT_TRUE(service().wait([](const ServiceEvent& e) {
      return e["ev"] == "http" && e["method"] == "OPTIONS" && e["target"] == "/api/auth/login" &&
             e["status"] == 204;
    })) << "the page's origin asks before it sends the JSON body";

    auto frame = register_frame(0);
    ASSERT_TRUE(frame) << "the page hands its token to the link";
    EXPECT_EQ((*frame)["token"], "stand-in-token-1");
    EXPECT_TRUE(wait_until([&] { return sidebar_connected(window, artifact("signin-connected.png")); }))
        << "the sidebar shows the link connected";
    EXPECT_FALSE(login_screen_shown(window));

    sh("xdotool windowactivate --sync " + window + " key alt+F4");
    ASSERT_EQ(app->wait_exit(), 0);
  }

  // A new start opens on the shell with the stored sign-in and brings the link up again.
  const std::size_t before = service().event_count();
  auto app = start();
  window = wait_main_window(*app);
  ASSERT_FALSE(window.empty());
  auto frame = register_frame(before);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["token"], "stand-in-token-1");
  EXPECT_TRUE(wait_until([&] { return sidebar_connected(window, artifact("signin-restarted.png")); }));
  const auto events = service().events();
  EXPECT_EQ(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                          [](const ServiceEvent& e) { return e["ev"] == "http" && e["method"] == "POST"; }),
            0)
      << "no second sign-in";

  // The sidebar's sign-out: the link lets go of its session and the login screen returns.
  const Geometry g = window_geometry(window);
  sh("xdotool mousemove --window " + window + " " + std::to_string(kSidebar - 24) + " " +
     std::to_string(g.height - 24) + " click 1");
  EXPECT_TRUE(service().wait_all([](const std::vector<ServiceEvent>& all) {
    return std::count_if(all.begin(), all.end(), [](auto& e) { return e["ev"] == "open"; }) ==
           std::count_if(all.begin(), all.end(), [](auto& e) { return e["ev"] == "closed"; });
  })) << "the link's session ends";
  EXPECT_TRUE(wait_until([&] { return login_screen_shown(window, artifact("signin-signed-out.png")); }));
  // A screenshot taken while the window repaints can hold the new screen's middle beside the old
  // sidebar: the sidebar's dots are looked at until the paint is whole.
  EXPECT_TRUE(wait_until([&] { return !sidebar_connected(window); }));
}

}  // namespace
}  // namespace velmora::testing
