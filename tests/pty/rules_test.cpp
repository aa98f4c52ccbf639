#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "pty/pty_fixture.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using PtyRules = PtyTest;

TEST_F(PtyRules, EnvironmentIsTheDesktopsThenTermThenThePairsInOrder) {
  setenv("VELMORA_INHERITED", "yes", 1);
  setenv("TERM", "dumb", 1);
  const struct {
    json env;
    std::string seen;
  } cases[] = {
      {nullptr, "[xterm-256color][][][yes]"},
      // Names are case-sensitive; a later pair replaces an earlier one of the same name.
      {json::parse(R"([["term","vt100"],["VELMORA_A","1"],["VELMORA_A","2"]])"),
       "[xterm-256color][vt100][2][yes]"},
      {json::parse(R"([["TERM","vt100"],["VELMORA_INHERITED",""]])"), "[vt100][][][]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "env" + std::to_string(n++);
    SCOPED_TRACE(id);
    ASSERT_EQ(text(spawn(id, {{"env", c.env}})), "null");
    ASSERT_EQ(text(write(id, "echo \"<[$TERM][$term][$VELMORA_A][$VELMORA_INHERITED]>\"\r")), "null");
    wait_output(id, "<" + c.seen + ">");
  }
}

TEST_F(PtyRules, WorkingDirectoryIsCwdElseTheChildsHomeElseTheDesktops) {
  TempDir dir, home;
  std::ofstream(dir / "file") << "x";
  const std::string missing = "/nonexistent/velmora";
  const struct {
    json cwd;
    std::string home;
    std::filesystem::path seen;
  } cases[] = {
      {dir.str(), home.str(), dir.path()},
      {missing, home.str(), home.path()},
      {(dir / "file").string(), home.str(), home.path()},
      {nullptr, home.str(), home.path()},
      {missing, missing, std::filesystem::current_path()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "cwd" + std::to_string(n++);
    SCOPED_TRACE(id);
    ASSERT_EQ(text(spawn(id, {{"cwd", c.cwd}, {"env", json::array({json::array({"HOME", c.home})})}})),
              "null");
    ASSERT_EQ(text(write(id, "echo \"<$(pwd -P)>\"\r")), "null");
    wait_output(id, "<" + std::filesystem::canonical(c.seen).string() + ">");
  }
}

TEST_F(PtyRules, ProgramIsTheGivenOneElseShellElseBinSh) {
  const struct {
    const char* shell_variable;  // none: unset
    json shell;
    std::string seen;
  } cases[] = {
      {nullptr, nullptr, "/bin/sh"},
      {"sh", nullptr, "sh"},
      {"\xFF\xFE", nullptr, "/bin/sh"},
      {"sh", "dash", "dash"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "prog" + std::to_string(n++);
    SCOPED_TRACE(id);
    if (c.shell_variable)
      setenv("SHELL", c.shell_variable, 1);
    else
      unsetenv("SHELL");
    ASSERT_EQ(text(spawn(id, {{"shell", c.shell}})), "null");
    ASSERT_EQ(text(write(id, "echo \"<$0>\"\r")), "null");
    wait_output(id, "<" + c.seen + ">");
  }
}

TEST_F(PtyRules, ProgramIsLookedUpInTheChildsPath) {
  TempDir dir;
  write_script(dir, "velmora-shell", "echo \"<found $PATH>\"\nexec /bin/sh\n");
  ASSERT_EQ(text(spawn(
                "p", {{"shell", "velmora-shell"}, {"env", json::array({json::array({"PATH", dir.str()})})}})),
            "null");
  wait_output("p", "<found " + dir.str() + ">");
}

// The child starts as a fresh program would: default signals, an empty mask, no descriptor of
// this process but the terminal.
TEST_F(PtyRules, ChildStartsWithDefaultSignalsAndOnlyTheTerminal) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  // A parent started through posix_spawn has the C library's own first signal ignored.
  struct KernelAction {
    void* handler = reinterpret_cast<void*>(SIG_IGN);
    unsigned long flags = 0, restorer = 0, mask = 0;
  } ignore, previous;
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore, &previous, 8), 0);
  const int inherited = 50;
  ASSERT_EQ(dup2(STDERR_FILENO, inherited), inherited);  // not close-on-exec
  TempDir dir;
  const auto script =
      write_script(dir, "probe",
                   "echo \"<$(grep -E '^Sig(Blk|Ign)' /proc/$$/status | cut -f2 | tr '\\n' ' ')>\"\n"
                   "[ -e /proc/$$/fd/50 ] && echo '<fd 50 open>'\n"
                   "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo '<on the terminal>'\n");
  ASSERT_EQ(text(spawn("c", {{"shell", script.string()}})), "null");
  EXPECT_EQ(wait_exit("c"), R"({"id":"c","code":0})");
  close(inherited);
  ::syscall(SYS_rt_sigaction, 32, &previous, nullptr, 8);
  const std::string out = output_of(app.events(), "c");
  std::smatch masks;
  ASSERT_TRUE(std::regex_search(out, masks, std::regex("<([0-9a-f]{16}) ([0-9a-f]{16}) >"))) << out;
  EXPECT_EQ(std::stoull(masks[1].str(), nullptr, 16), 0u) << "blocked";
  EXPECT_EQ(std::stoull(masks[2].str(), nullptr, 16), 0u) << "ignored";
  EXPECT_EQ(out.find("<fd 50 open>"), std::string::npos) << out;
  EXPECT_NE(out.find("<on the terminal>"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::testing
