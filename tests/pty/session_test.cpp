#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pty/pty_fixture.h"
#include "support/eventually.h"
#include "util/thread_start.h"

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

// A paste into a full-screen program that does not read, then typing: more writes than the pool has
// workers. None of them holds a worker while the terminal is full.
TEST_F(PtySession, WritesIntoAProgramThatNeverReadsHoldUpNothingAndKillFailsThem) {
  TempDir dir;
  // With echo on, the terminal shows the first bytes it has taken.
  const auto script = write_script(dir, "deaf", "stty raw\necho dea''f\nexec sleep 1000\n");
  ASSERT_EQ(text(spawn("deaf", {{"shell", script.string()}})), "null");
  wait_output("deaf", "deaf");
  std::vector<std::future<host::Answer>> writes;
  writes.push_back(invoke("pty_write", {{"id", "deaf"}, {"data", std::string(1 << 20, 'x')}}));
  wait_output("deaf", "xxxx");
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 4; ++i)
    writes.push_back(invoke("pty_write", {{"id", "deaf"}, {"data", "typed"}}));

  // Meanwhile every other command answers, those of another session among them.
  auto other = invoke("pty_spawn", {{"id", "other"}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(answer_within(other), "null");
  ++started;
  auto echo = invoke("pty_write", {{"id", "other"}, {"data", "echo fi''ne\r"}});
  EXPECT_EQ(answer_within(echo), "null");
  wait_output("other", "fine");
  auto resized = invoke("pty_resize", {{"id", "deaf"}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(answer_within(resized), "null");
  auto self = invoke("process_self", json::object());
  EXPECT_EQ(answer_within(self), std::to_string(getpid()));
  for (auto& w : writes) EXPECT_FALSE(answered(w)) << "the terminal has taken nothing";

  auto killed = invoke("pty_kill", {{"id", "deaf"}});
  EXPECT_EQ(answer_within(killed), "null");
  for (auto& w : writes) EXPECT_EQ(answer_within(w), "error: write: the terminal session has ended");
  EXPECT_EQ(text(write("deaf", "x")), "error: pty session `deaf` not found");
  EXPECT_EQ(wait_exit("deaf"), R"({"id":"deaf","code":null})");
}

TEST_F(PtySession, WritesQueuedWhenTheProgramEndsFail) {
  TempDir dir;
  const auto script = write_script(
      dir, "leaves",
      "stty raw\necho rea''dy\nwhile [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.02; done\n");
  ASSERT_EQ(text(spawn("leaves", {{"shell", script.string()}})), "null");
  wait_output("leaves", "ready");
  auto paste = invoke("pty_write", {{"id", "leaves"}, {"data", std::string(1 << 20, 'x')}});
  wait_output("leaves", "xxxx");
  auto typed = invoke("pty_write", {{"id", "leaves"}, {"data", "typed"}});
  std::ofstream(dir / "go") << "";
  EXPECT_EQ(wait_exit("leaves"), R"({"id":"leaves","code":0})");
  EXPECT_EQ(answer_within(paste), "error: write: the terminal session has ended");
  EXPECT_EQ(answer_within(typed), "error: write: the terminal session has ended");
}

// A write waits behind the one before it, and is answered once its bytes are written.
TEST_F(PtySession, WritesReachTheProgramWholeAndInTheirOrder) {
  TempDir dir;
  const std::string first(256 * 1024, 'a'), second = "then-this";
  // With echo on, the terminal shows the first bytes it has taken while the program does not read.
  const auto script = write_script(dir, "later",
                                   "stty raw\necho rea''dy\nwhile [ ! -e '" + (dir / "go").string() +
                                       "' ]; do sleep 0.02; done\nstty -echo\nhead -c " +
                                       std::to_string(first.size() + second.size()) + " > '" +
                                       (dir / "got").string() + "'\necho go''t-all\n");
  ASSERT_EQ(text(spawn("later", {{"shell", script.string()}})), "null");
  wait_output("later", "ready");
  auto one = invoke("pty_write", {{"id", "later"}, {"data", first}});
  wait_output("later", "aaaa");
  auto two = invoke("pty_write", {{"id", "later"}, {"data", second}});
  EXPECT_FALSE(answered(one));
  std::ofstream(dir / "go") << "";
  EXPECT_EQ(answer_within(one), "null");
  EXPECT_EQ(answer_within(two), "null");
  ASSERT_TRUE(wait_output("later", "got-all"));
  std::ifstream got(dir / "got", std::ios::binary);
  const std::string received(std::istreambuf_iterator<char>(got), {});
  // Compared in parts, so that a failure does not print a quarter of a megabyte.
  ASSERT_EQ(received.size(), first.size() + second.size());
  EXPECT_EQ(received.find_first_not_of('a'), first.size());
  EXPECT_EQ(received.substr(first.size()), second);
}

// Keys typed while the page was held up reach the desktop side in a burst, one write each: the
// program gets them in the order they were typed, however the workers take the writes up.
TEST_F(PtySession, WritesIssuedBackToBackReachTheProgramInTheirOrder) {
  TempDir dir;
  std::string typed;
  for (int i = 0; i < 2000; ++i) typed += static_cast<char>('a' + i % 26);
  const auto script = write_script(dir, "keys",
                                   "stty raw -echo\necho rea''dy\nhead -c " + std::to_string(typed.size()) +
                                       " > '" + (dir / "got").string() + "'\necho go''t-all\n");
  ASSERT_EQ(text(spawn("keys", {{"shell", script.string()}})), "null");
  wait_output("keys", "ready");
  std::vector<std::future<host::Answer>> writes;
  for (const char key : typed)
    writes.push_back(invoke("pty_write", {{"id", "keys"}, {"data", std::string(1, key)}}));
  std::size_t written = 0;
  for (auto& w : writes) written += answer_within(w) == "null";
  EXPECT_EQ(written, typed.size());
  ASSERT_TRUE(wait_output("keys", "got-all"));
  std::ifstream got(dir / "got", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), typed);
}

// Programs that left the shell's process group (a background job of an interactive shell) or
// that ignore the hang-up end with the session.
TEST_F(PtySession, KillEndsEveryProgramOfTheTerminalsSession) {
  TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  const struct {
    const char* shell;
    std::string line;
  } cases[] = {
      {"/bin/sh", "sleep 300 & echo $! > '" + pid_file + "'\r"},
      {"/bin/bash", "(trap '' HUP; exec sleep 300) & echo $! > '" + pid_file + "'\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    std::filesystem::remove(pid_file);
    ASSERT_EQ(
        text(spawn(c.shell, {{"shell", c.shell}, {"env", json::array({json::array({"HOME", dir.str()})})}})),
        "null");
    ASSERT_EQ(text(write(c.shell, c.line)), "null");
    int job = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> job);
    }));
    EXPECT_EQ(text(call("pty_kill", {{"id", c.shell}})), "null");
    wait_exit(c.shell);
    const bool gone = eventually([&] { return ended(job); });
    if (!gone) ::kill(job, SIGKILL);
    EXPECT_TRUE(gone) << "the job " << job << " outlived its terminal";
  }
}

// A session whose reader thread cannot be started fails its spawn, leaves nothing behind and lets
// the next spawn of the same id work.
TEST_F(PtySession, AReaderThatCannotStartFailsTheSpawnAndTheNextOneWorks) {
  util::hold_thread_starts(true);
  const std::string failed = text(spawn("t"));
  util::hold_thread_starts(false);
  EXPECT_EQ(failed,
            "error: start reader: cannot start a thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(text(call("pty_list", json::object())), "[]");
  EXPECT_TRUE(no_children());
  ASSERT_EQ(text(spawn("t")), "null");
}

}  // namespace
}  // namespace velmora::testing
