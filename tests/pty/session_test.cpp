#include <algorithm>

#include "pty/pty_fixture.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using PtySession = PtyTest;

TEST_F(PtySession, WrittenCommandRunsAndItsOutputArrivesAsEvents) {
  ASSERT_EQ(text(spawn("s")), "null");
  ASSERT_EQ(text(write("s", "echo hel''lo\r")), "null");
  wait_output("s", "hello");
  const auto data = app.events_named("pty:data");
  ASSERT_FALSE(data.empty());
  EXPECT_TRUE(data.front().payload.starts_with(R"({"id":"s","chunk":")")) << data.front().payload;
}

TEST_F(PtySession, ExitEventCarriesTheExitCodeAndTheSessionStaysListed) {
  const struct {
    const char* id;
    const char* input;
    const char* exit;
  } cases[] = {
      {"zero", "exit 0\r", R"({"id":"zero","code":0})"},
      {"three", "exit 3\r", R"({"id":"three","code":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(text(spawn(c.id)), "null");
    ASSERT_EQ(text(write(c.id, c.input)), "null");
    EXPECT_EQ(wait_exit(c.id), c.exit);
    EXPECT_EQ(text(call("pty_list", json::object())), json::array({c.id}).dump());
    // Still found: the terminal is open, though nothing reads it any more.
    const auto written = write(c.id, "x");
    EXPECT_FALSE(!written && written.error().ends_with("not found")) << written.error();
    EXPECT_EQ(text(call("pty_resize", {{"id", c.id}, {"cols", 90}, {"rows", 30}})), "null");
    EXPECT_EQ(text(call("pty_kill", {{"id", c.id}})), "null");
    EXPECT_EQ(text(call("pty_list", json::object())), "[]");
  }
  EXPECT_EQ(exits_of(app.events(), "zero").size(), 1u);
}

TEST_F(PtySession, KillEndsAnIdleShellAndFreesTheIdAtOnce) {
  ASSERT_EQ(text(spawn("k")), "null");
  ASSERT_EQ(text(write("k", "echo rea''dy\r")), "null");
  wait_output("k", "ready");
  EXPECT_EQ(text(call("pty_kill", {{"id", "k"}})), "null");
  EXPECT_EQ(text(call("pty_kill", {{"id", "k"}})), "error: pty session `k` not found");
  EXPECT_EQ(text(call("pty_list", json::object())), "[]");
  // A shell ended by the hang-up has no exit code.
  EXPECT_EQ(wait_exit("k"), R"({"id":"k","code":null})");

  ASSERT_EQ(text(spawn("k")), "null");
  EXPECT_EQ(text(call("pty_kill", {{"id", "k"}})), "null");
  ASSERT_TRUE(app.wait_for([&](const auto& events) { return exits_of(events, "k").size() == 2; }));
}

TEST_F(PtySession, KillEndsAProgramThatIgnoresTheHangUp) {
  ASSERT_EQ(text(spawn("h")), "null");
  ASSERT_EQ(text(write("h", "trap '' HUP; echo arm''ed; exec sleep 1000\r")), "null");
  wait_output("h", "armed");
  EXPECT_EQ(text(call("pty_kill", {{"id", "h"}})), "null");
  EXPECT_EQ(wait_exit("h"), R"({"id":"h","code":null})");
}

TEST_F(PtySession, UnknownIdsAreNotFoundAndListNamesTheOpenSessions) {
  EXPECT_EQ(text(call("pty_list", json::object())), "[]");
  const std::string missing = "error: pty session `nope` not found";
  EXPECT_EQ(text(write("nope", "x")), missing);
  EXPECT_EQ(text(call("pty_resize", {{"id", "nope"}, {"cols", 1}, {"rows", 1}})), missing);
  EXPECT_EQ(text(call("pty_kill", {{"id", "nope"}})), missing);

  ASSERT_EQ(text(spawn("a")), "null");
  ASSERT_EQ(text(spawn("")), "null");
  auto listed = json::parse(call("pty_list", json::object()).value()).get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"", "a"}));
}

TEST_F(PtySession, SpawnRefusesAListedIdAndLeavesTheSessionAsItWas) {
  ASSERT_EQ(text(spawn("dup")), "null");
  EXPECT_EQ(text(spawn("dup", {{"shell", "/bin/false"}})), "error: pty session `dup` already exists");
  ASSERT_EQ(text(write("dup", "echo sti''ll\r")), "null");
  wait_output("dup", "still");
}

TEST_F(PtySession, ConcurrentSpawnsWithOneIdHaveExactlyOneWinner) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = "race" + std::to_string(round);
    std::promise<host::Answer> first, second;
    auto answer = [&](std::promise<host::Answer>& p) {
      return host::Responder([&p](host::Answer a) { p.set_value(std::move(a)); });
    };
    const json args = json::parse(R"({"shell":"/bin/sh","cols":80,"rows":24,"id":")" + id + "\"}");
    host::Invocation one{"pty_spawn", args, answer(first), "main"};
    host::Invocation two{"pty_spawn", args, answer(second), "main"};
    ASSERT_TRUE(page::handle_invoke(one, app));
    ASSERT_TRUE(page::handle_invoke(two, app));
    const host::Answer results[] = {first.get_future().get(), second.get_future().get()};
    int wins = 0;
    for (const auto& r : results) {
      if (r) {
        ++wins;
        ++started;
      } else {
        EXPECT_EQ(r.error(), "pty session `" + id + "` already exists");
      }
    }
    EXPECT_EQ(wins, 1) << id;
  }
}

TEST_F(PtySession, ResizeIsSeenByTheProgram) {
  ASSERT_EQ(text(spawn("r")), "null");
  ASSERT_EQ(text(write("r", "echo \"<$(stty size)>\"\r")), "null");
  wait_output("r", "<24 80>");
  ASSERT_EQ(text(call("pty_resize", {{"id", "r"}, {"cols", 100}, {"rows", 40}})), "null");
  ASSERT_EQ(text(write("r", "echo \"<$(stty size)>\"\r")), "null");
  wait_output("r", "<40 100>");
}

TEST_F(PtySession, WriteSendsTheBytesUnchanged) {
  TempDir dir;
  const auto script = write_script(dir, "raw", "stty raw -echo\necho rea''dy\nod -An -tx1 -N4\n");
  ASSERT_EQ(text(spawn("b", {{"shell", script.string()}})), "null");
  wait_output("b", "ready");
  ASSERT_EQ(text(write("b", "")), "null");
  ASSERT_EQ(text(write("b", "dir\r")), "null");
  wait_output("b", "64 69 72 0d");
  EXPECT_EQ(wait_exit("b"), R"({"id":"b","code":0})");
}

TEST_F(PtySession, FailedStartListsNothingAndLeavesNoChild) {
  TempDir dir;
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"shell", "velmora-no-such-program"}},
       "spawn `velmora-no-such-program`: No such file or directory (os error 2)"},
      {{{"shell", dir.str()}}, "spawn `" + dir.str() + "`: Permission denied (os error 13)"},
      {{{"shell", std::string("/bin/sh\0x", 9)}},
       std::string("spawn `/bin/sh\0x`: Invalid argument (os error 22)", 49)},
      {{{"env", json::array({json::array({"A", std::string("1\0002", 3)})})}},
       "spawn `/bin/sh`: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(text(spawn("f", c.args)), "error: " + c.error);
    EXPECT_EQ(text(call("pty_list", json::object())), "[]");
    EXPECT_TRUE(no_children());
  }
  // The id is free again.
  EXPECT_EQ(text(spawn("f")), "null");
}

}  // namespace
}  // namespace velmora::testing
