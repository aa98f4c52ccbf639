/*
 * Exercises shell_exec through run_sync by starting real programs, mostly /bin/sh scripts, and
 * checking the returned ExecResult or its exact error text. The tests cover output and exit codes,
 * argument and environment passing, start failures, timeouts, pipe handling, descriptor cleanup
 * and the child's signal state. Small helpers read /proc to tell whether a child is still running
 * or has been reaped, and count the test's own open descriptors. The last test checks that the
 * registered shell_exec command gives the same values as a direct call, with a fixed key order.
 */
#include "commands/shell/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/page/registry.h"
#include "platform/process_setup.h"
#include "support/command_call.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/record.h"

namespace velmora::shell {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using testing::eventually;
using testing::run_sync;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Runs the script through /bin/sh -c with no working-directory override and a 10 s default limit.
// It passes any environment pairs on unchanged and returns run_sync's result as is.
std::expected<ExecResult, std::string> sh(const std::string& script,
                                          std::optional<std::uint64_t> timeout_ms = 10000,
                                          std::optional<std::vector<EnvPair>> env = std::nullopt) {
  return run_sync(shell_exec("/bin/sh", {"-c", script}, std::nullopt, std::move(env), timeout_ms));
}

std::string read_file(const stdfs::path& p) {
  // A file that cannot be opened leaves the stream failed, so the result is an empty string.
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A process that exists and is not a zombie waiting for its parent.
bool running(pid_t pid) {
  // The stat line reads "pid (comm) S ...". The name may itself hold ')', so the last ')' is
  // searched for, and +2 skips ") " to reach the state letter.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  return stat[stat.rfind(')') + 2] != 'Z';
}
// The /proc entry stays while the process is a zombie, so this only turns true once the process
// has been reaped.
bool gone(pid_t pid) { return !stdfs::exists("/proc/" + std::to_string(pid)); }

// Descriptors open in the test process. The first call ever opens the runtime's own (the
// reactor's), so a warm-up call comes before the count that is compared.
std::size_t open_descriptors() {
  // The static local makes the warm-up call happen once per test process, however often this is
  // called.
  [[maybe_unused]] static const bool warmed = sh("exit 0").has_value();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The shell writes "pid\n" to the file, which may be read half-written, so it waits for the
// trailing newline before parsing.
pid_t pid_from(const stdfs::path& file) {
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = read_file(file);
    return text.ends_with("\n");
  }));
  return static_cast<pid_t>(std::stol(text));
}

TEST(ShellExec, CollectsBothOutputsAndTheExitCode) {
  // The stderr text has no newline, which shows the output is kept exactly as written, not split
  // into lines.
  auto r = sh("printf 'out\\n'; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "out\n");
  EXPECT_EQ(r->stderr, "err");
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(ShellExec, ArgumentsReachTheProgramAsTheyAre) {
  // No shell is involved, so the empty argument survives and the quotes, $HOME and * reach printf
  // untouched; printf reuses "[%s]" for each argument.
  auto r = run_sync(
      shell_exec("printf", {"[%s]", "a b", "", "\"q\"", "$HOME", "*"}, std::nullopt, std::nullopt, 10000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "[a b][][\"q\"][$HOME][*]");
  EXPECT_EQ(r->code, 0);
}

TEST(ShellExec, SignalEndsWithoutACode) {
  // The shell kills itself; death by signal gives no code, and timed_out stays false, which tells
  // it apart from a timeout.
  auto r = sh("kill -9 $$");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, std::nullopt);
  EXPECT_FALSE(r->timed_out);
}

TEST(ShellExec, StartErrors) {
  TempDir dir;
  // A file without execute permission, used for the Permission denied case.
  std::ofstream(dir / "plain") << "not a program";
  const struct {
    std::string cmd;
    Strings args;
    std::optional<std::string> cwd;
    std::string error;
  } cases[] = {
      {"", {}, std::nullopt, "spawn ``: program path has no file name"},
      {"/bin/", {}, std::nullopt, "spawn `/bin/`: program path has no file name"},
      {"no-such-program-here", {}, std::nullopt, "spawn `no-such-program-here`: program not found"},
      {std::string("tr\0ue", 5),
       {},
       std::nullopt,
       std::string("spawn `tr\0ue`: nul byte found in provided data", 46)},
      {"/bin/true",
       {std::string("a\0b", 3)},
       std::nullopt,
       "spawn `/bin/true`: nul byte found in provided data"},
      {"/bin/true", {}, dir.str() + "/missing", "spawn `/bin/true`: No such file or directory (os error 2)"},
      {(dir / "plain").string(),
       {},
       std::nullopt,
       "spawn `" + (dir / "plain").string() + "`: Permission denied (os error 13)"},
      {(dir / "missing").string(),
       {},
       std::nullopt,
       "spawn `" + (dir / "missing").string() + "`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run_sync(shell_exec(c.cmd, c.args, c.cwd, std::nullopt, 10000));
    // On an unexpected success, prints what the program wrote.
    ASSERT_FALSE(r) << r->stdout;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ShellExec, WorkingDirectoryAndNullInput) {
  TempDir dir;
  // pwd shows the working directory and readlink shows what stdin is; cat hits end of input at
  // once and adds nothing.
  auto r = run_sync(
      shell_exec("/bin/sh", {"-c", "pwd; readlink /proc/self/fd/0; cat"}, dir.str(), std::nullopt, 10000));
  ASSERT_TRUE(r) << r.error();
  // canonical resolves any symlink in the temp path, so it matches the directory pwd reports.
  EXPECT_EQ(r->stdout, stdfs::canonical(dir.path()).string() + "\n/dev/null\n");
}

TEST(ShellExec, EnvironmentPairsGoOnTopOfOurOwn) {
  testing::EnvGuard inherited("VELMORA_EXEC_INHERITED", "kept");
  // A is given twice, so the last value 2 wins; a is a separate name; a pair also overrides a
  // variable the test process already has.
  auto r = sh("echo \"$VELMORA_EXEC_INHERITED $A $a\"", 10000,
              std::vector<EnvPair>{{"A", "1"}, {"a", "3"}, {"A", "2"}, {"VELMORA_EXEC_INHERITED", "over"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "over 2 3\n");
}

// Each pair lands once, in the place of the first of its name, with the last value given.
TEST(ShellExec, ManyEnvironmentPairsEachSetOneVariable) {
  testing::EnvGuard inherited("VELMORA_EXEC_INHERITED", "kept");
  std::vector<EnvPair> pairs;
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) pairs.emplace_back("VELMORA_MANY_" + std::to_string(i), std::to_string(i));
  // Every 1000th name, 20 in all, is given a second time with the value "again".
  for (int i = 0; i < kNames; i += 1000) pairs.emplace_back("VELMORA_MANY_" + std::to_string(i), "again");
  pairs.emplace_back("VELMORA_EXEC_INHERITED", "over");
  // A name that itself contains '='.
  pairs.emplace_back("A=B", "c");
  auto r = run_sync(shell_exec("/usr/bin/env", {}, std::nullopt, std::move(pairs), 10000));
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> many;
  std::istringstream lines(r->stdout);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("VELMORA_MANY_")) many.push_back(line);
  // Exactly 20000 lines shows the repeated names did not add extra entries.
  ASSERT_EQ(many.size(), std::size_t{kNames});
  // Name 0 was repeated, so it holds "again" but stays in first place; name 1 was not repeated;
  // 19999 is not a multiple of 1000.
  EXPECT_EQ(many[0], "VELMORA_MANY_0=again");
  EXPECT_EQ(many[1], "VELMORA_MANY_1=1");
  EXPECT_EQ(many[kNames - 1], "VELMORA_MANY_19999=19999");
  EXPECT_NE(r->stdout.find("\nVELMORA_EXEC_INHERITED=over\n"), std::string::npos);
  EXPECT_EQ(r->stdout.find("VELMORA_EXEC_INHERITED=kept"), std::string::npos);
  // The '=' inside the name is passed through, giving the line A=B=c.
  EXPECT_NE(r->stdout.find("\nA=B=c\n"), std::string::npos);
}

TEST(ShellExec, NameIsLookedUpInThePathTheChildWillHave) {
  TempDir dir;
  const auto tool = dir / "velmora-exec-tool";
  std::ofstream(tool) << "#!/bin/sh\necho from tool\n";
  stdfs::permissions(tool, stdfs::perms::owner_all);
  const std::string name = tool.filename().string();

  // The inherited PATH does not include the temp directory, so the bare name is not found.
  EXPECT_EQ(run_sync(shell_exec(name, {}, std::nullopt, std::nullopt, 10000)).error(),
            "spawn `velmora-exec-tool`: program not found");
  auto found = run_sync(
      shell_exec(name, {}, std::nullopt, std::vector<EnvPair>{{"PATH", "/nowhere::" + dir.str()}}, 10000));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->stdout, "from tool\n");
  // The program's own PATH when no pair sets one.
  testing::EnvGuard path("PATH", dir.str());
  EXPECT_EQ(run_sync(shell_exec(name, {}, std::nullopt, std::nullopt, 10000)).value().stdout, "from tool\n");
}

TEST(ShellExec, OutputThatIsNotUtf8FailsTheCall) {
  // A single 0xFF byte on either stream makes the whole call an error instead of a result.
  EXPECT_EQ(sh("printf 'ok\\377'").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(sh("printf 'ok\\377' >&2").error(), "stream did not contain valid UTF-8");
}

// A program that fills one pipe while the other is still open does not stall.
TEST(ShellExec, ReadsBothPipesAtOnce) {
  // 1 MB to stderr is far more than a pipe buffer holds, so it only finishes if stderr is drained
  // while stdout is still open; the last 10 bytes bring stderr to 1000010.
  auto r = sh("head -c 1000000 /dev/zero >&2; head -c 1500000 /dev/zero; head -c 10 /dev/zero >&2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stderr.size(), 1000010u);
  EXPECT_EQ(r->stdout.size(), 1500000u);
}

TEST(ShellExec, CompletesWhenEveryWriterHasClosedThePipes) {
  TempDir dir;
  const auto flag = dir / "go";
  // The background writer holds the pipe after the shell itself has ended. It starts after the
  // shell's own line is out, so that the order holds however late the shell runs.
  auto call = std::async(std::launch::async, [&] {
    // The background subshell shares the shell's stdout and keeps it open, checking for the flag
    // every 10 ms.
    return sh("echo early; (while [ ! -e " + flag.string() + " ]; do sleep 0.01; done; echo late) &");
  });
  // The shell has long exited, but the call must still be waiting because the pipe has a writer.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Creating the flag lets the writer print "late" and exit, which closes the last write end.
  std::ofstream(flag) << "";
  auto r = call.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "early\nlate\n");
  EXPECT_EQ(r->code, 0);
}

TEST(ShellExec, TimeoutLeavesTheProgramRunningAndReapsItLater) {
  platform::prepare_process();
  TempDir dir;
  const std::size_t descriptors = open_descriptors();
  const auto pid_file = dir / "pid";
  // exec makes sleep take over the shell's pid, so the pid written to the file belongs to the
  // program that stays running.
  auto r = sh("echo $$ > " + pid_file.string() + "; exec sleep 30", 50);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "");
  // On a timeout, stderr holds the timeout message and stdout is empty.
  EXPECT_EQ(r->stderr, "timeout after 50 ms");
  EXPECT_EQ(r->code, std::nullopt);
  EXPECT_TRUE(r->timed_out);

  const pid_t pid = pid_from(pid_file);
  // The call has returned, yet the child has not been killed.
  EXPECT_TRUE(running(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaped by us once it ends: no zombie stays, and every descriptor of the call is closed.
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }));
}

TEST(ShellExec, ZeroTimeoutAnswersAtTheFirstCheck) {
  TempDir dir;
  // With a limit of 0 the call times out even while the shell may still be writing the pid file,
  // which pid_from waits for.
  auto r = sh("echo $$ > " + (dir / "pid").string() + "; exec sleep 30", 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stderr, "timeout after 0 ms");
  const pid_t pid = pid_from(dir / "pid");
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST(ShellExec, LimitTooFarAwayMeansNoDeadline) {
  // A limit this large cannot be turned into a deadline, so the call runs with none and ends
  // normally.
  auto r = sh("printf done", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "done");
  EXPECT_FALSE(r->timed_out);
}

TEST(ShellExec, FailedCallsLeaveNoDescriptorOpen) {
  const std::size_t descriptors = open_descriptors();
  // One call fails on invalid UTF-8 and one fails to start in a missing directory; a successful
  // call follows.
  EXPECT_FALSE(sh("printf '\\377'"));
  EXPECT_FALSE(run_sync(shell_exec("/bin/true", {}, "/nonexistent-dir", std::nullopt, 1000)));
  EXPECT_TRUE(sh("exit 0"));
  // Polled, because descriptors may be closed a little after the calls return.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }));
}

TEST(ShellExec, ChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
  platform::prepare_process();  // SIGPIPE ignored, as in the program
  // A parent started through posix_spawn has the C library's own first signal ignored.
  struct {
    void* handler = reinterpret_cast<void*>(SIG_IGN);
    unsigned long flags = 0, restorer = 0, mask = 0;
  } ignore;
  // The raw system call sets signal 32 to ignored without going through the C library's sigaction
  // wrapper; 8 is the size of the signal mask in bytes.
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore, nullptr, 8), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // SIGUSR1 is blocked in the calling thread, and the child must not inherit that mask.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);

  auto status = run_sync(shell_exec("/bin/cat", {"/proc/self/status"}, std::nullopt, std::nullopt, 10000));
  ASSERT_TRUE(status) << status.error();
  // All-zero masks show the child started with nothing blocked or ignored, despite SIGPIPE, signal
  // 32 and SIGUSR1 set in the parent.
  EXPECT_NE(status->stdout.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status->stdout;
  EXPECT_NE(status->stdout.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status->stdout;

  // The shell checks its own descriptor table for the number the parent left open.
  auto fds = sh("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed");
  ASSERT_TRUE(fds) << fds.error();
  EXPECT_EQ(fds->stdout, "closed\n");
  ::close(leaked);
}

// ordered_json keeps keys in the order they were parsed, so this returns the order the text used.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ExecRecordForms, SameValuesDifferentKeyOrder) {
  const json finished_args = {{"cmd", "/bin/sh"},
                              {"args", {"-c", "printf 'a\"\\n'; printf b >&2; exit 255"}}};
  // Sleeps 5 s against a 20 ms limit, so this one times out.
  const json timed_out_args = {{"cmd", "/bin/sleep"}, {"args", {"5"}}, {"timeoutMs", 20}};
  for (const json& args : {finished_args, timed_out_args}) {
    SCOPED_TRACE(args.dump());
    auto text = testing::call_command("shell_exec", args);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(*text)),
              (std::vector<std::string>{"stdout", "stderr", "code", "timed_out"}));
    auto direct = run_sync(shell_exec(args["cmd"], args["args"], std::nullopt, std::nullopt,
                                      args.value("timeoutMs", DEFAULT_EXEC_TIMEOUT_MS)));
    // Plain json compares objects without regard to key order, so only the values must match.
    EXPECT_EQ(json::parse(*text), util::record_json(direct.value()));
  }
  // Plain json dumps keys sorted by name; a negative code is kept as it is.
  EXPECT_EQ(util::record_json(ExecResult{"o", "e", -2, false}).dump(),
            R"({"code":-2,"stderr":"e","stdout":"o","timed_out":false})");
  // A missing code becomes null.
  EXPECT_EQ(util::record_json(ExecResult{"", "timeout after 5 ms", std::nullopt, true}).dump(),
            R"({"code":null,"stderr":"timeout after 5 ms","stdout":"","timed_out":true})");
  // A start failure comes back as the command's error text.
  EXPECT_EQ(testing::call_command("shell_exec", {{"cmd", ""}, {"args", json::array()}}).error(),
            "spawn ``: program path has no file name");
}

}  // namespace
}  // namespace velmora::shell
