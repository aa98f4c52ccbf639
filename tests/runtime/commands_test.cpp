#include <gtest/gtest.h>

#include "commands/runtime/token_store.h"
#include "runtime_fixture.h"

namespace velmora::testing {
namespace {

TEST_F(RuntimeCommandsTest, CommandsInSequenceSteerTheLink) {
  EXPECT_EQ(invoke("runtime_get_status"), kIdleStatus);
  EXPECT_EQ(invoke("runtime_has_token"), "false");

  // Set: the file and the link get the trimmed token; the link connects.
  EXPECT_EQ(invoke("runtime_set_token", {{"token", "  tok-1 \n"}}), "null");
  EXPECT_EQ(file_text(), "tok-1");
  EXPECT_EQ(invoke("runtime_has_token"), "true");
  const json reset = statuses().at(0);
  EXPECT_EQ(reset["state"], "connecting");
  EXPECT_EQ(reset["url"], service_->url());
  EXPECT_EQ(reset["message"], nullptr);
  EXPECT_EQ(reset["reconnect_attempts"], 0);
  wait_message("connected");
  EXPECT_EQ(registered_token(1), "tok-1");
  EXPECT_EQ(invoke("runtime_get_status"), status_payloads().back());

  // Reconnect with the token it holds: a fresh loop at attempt 1 on a new connection.
  const std::size_t before_reconnect = status_payloads().size();
  EXPECT_EQ(invoke("runtime_reconnect"), "null");
  const json again = wait_message("connect attempt #1", before_reconnect);
  EXPECT_EQ(again["reconnect_attempts"], 1);
  EXPECT_EQ(statuses().at(before_reconnect)["message"], nullptr);
  EXPECT_EQ(statuses().at(before_reconnect)["owner_key"], nullptr);
  wait_message("connected", before_reconnect);
  EXPECT_EQ(registered_token(2), "tok-1");
  EXPECT_EQ(file_text(), "tok-1");

  // Clear: idle, file gone; a second clear without a file is no error.
  EXPECT_EQ(invoke("runtime_clear_token"), "null");
  EXPECT_EQ(status_payloads().back(), kIdleStatus);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_EQ(invoke("runtime_has_token"), "false");
  EXPECT_EQ(invoke("runtime_clear_token"), "null");
  EXPECT_EQ(invoke("runtime_get_status"), kIdleStatus);

  // Reconnect without a token: the idle status once more.
  const std::size_t before_idle = status_payloads().size();
  EXPECT_EQ(invoke("runtime_reconnect"), "null");
  ASSERT_EQ(status_payloads().size(), before_idle + 1);
  EXPECT_EQ(status_payloads().back(), kIdleStatus);
  EXPECT_EQ(invoke("runtime_get_status"), status_payloads().back());
}

TEST_F(RuntimeCommandsTest, AnEmptyTokenTouchesNeitherFileNorLink) {
  for (const char* token : {"", " \t\n", "\u3000"}) {
    EXPECT_EQ(invoke("runtime_set_token", {{"token", token}}), std::unexpected(std::string("empty token")));
  }
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(RuntimeCommandsTest, ATokenThatCannotBeSavedNeverReachesTheLink) {
  EXPECT_EQ(invoke("runtime_set_token", {{"token", "tok-1"}}), "null");
  wait_message("connected");
  const std::string connected = invoke("runtime_get_status").value();
  const std::size_t events = app_.events().size();

  // The config dir turns into a file: the directory cannot be made any more.
  std::filesystem::remove_all(dir_ / "config");
  std::ofstream(dir_ / "config") << "x";
  EXPECT_EQ(invoke("runtime_set_token", {{"token", "tok-2"}}),
            std::unexpected("mkdir " + (dir_ / "config").string() + ": File exists (os error 17)"));
  EXPECT_EQ(app_.events().size(), events);
  EXPECT_EQ(invoke("runtime_get_status"), connected);
  // The link still runs with the old token.
  EXPECT_EQ(invoke("runtime_reconnect"), "null");
  wait_message("connected", events);
  EXPECT_EQ(registered_token(2), "tok-1");
}

}  // namespace
}  // namespace velmora::testing
