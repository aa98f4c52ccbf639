/*
 * Tests start_saved_token_connection, which reads the saved token file and starts a runtime
 * connection only when the file holds a usable token.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/runtime_fixture.h"

namespace velmora::testing {
namespace {

TEST_F(RuntimeCommandsTest, ASavedTokenMakesExactlyOneRestartWithIt) {
  std::filesystem::create_directories(dir_ / "config");
  // Spaces and CR LF around the token are stripped, so tok-saved is what gets registered.
  std::ofstream(token_file()) << "  tok-saved\r\n";
  app::start_saved_token_connection(app_);
  wait_message("connected");
  EXPECT_EQ(registered_token(1), "tok-saved");
  const auto all = statuses();
  // A connecting status with a null message marks a restart, and exactly one must occur.
  const auto resets = std::count_if(all.begin(), all.end(), [](const json& s) {
    return s["state"] == "connecting" && s["message"] == nullptr;
  });
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(all.at(0)["state"], "connecting");
  EXPECT_EQ(all.at(0)["url"], service_->url());
}

TEST_F(RuntimeCommandsTest, NoSavedTokenStartsNothing) {
  std::filesystem::create_directories(dir_ / "config");
  // Empty, whitespace-only and invalid UTF-8 contents, and then a missing file, all leave the
  // runtime idle with no events.
  for (const char* content : {"", " \t\r\n", "\xff"}) {
    std::ofstream(token_file()) << content;
    app::start_saved_token_connection(app_);
  }
  std::filesystem::remove(token_file());
  app::start_saved_token_connection(app_);
  EXPECT_EQ(invoke("runtime_get_status"), kIdleStatus);
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace velmora::testing
