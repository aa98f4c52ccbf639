#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "commands/fs/file_tools.h"
#include "commands/remote/methods.h"
#include "commands/shell/which.h"
#include "support/env_guard.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/usage.h"
#include "util/tasks.h"
#include "util/thread_start.h"
#include "wsclient/calls.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using remote::Outcome;
namespace stdfs = std::filesystem;

Outcome call(const std::string& method, const json& args) {
  return run_sync(remote::run_method(method, args));
}

TEST(MethodsTest, MissingOrMistypedRequiredTexts) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"fs_list", "null", "missing or non-string arg `path`"},
      {"fs_list", R"({"path":5})", "missing or non-string arg `path`"},
      {"fs_stat", "[]", "missing or non-string arg `path`"},
      {"fs_mkdir", R"({"recursive":true})", "missing or non-string arg `path`"},
      {"fs_remove", R"({"path":null})", "missing or non-string arg `path`"},
      {"fs_exists", "{}", "missing or non-string arg `path`"},
      {"fs_read_text", "{}", "missing or non-string arg `path`"},
      {"fs_read_bytes", "{}", "missing or non-string arg `path`"},
      {"fs_write_text", R"({"content":"x"})", "missing or non-string arg `path`"},
      {"shell_exec", R"({"args":["x"]})", "missing or non-string arg `cmd`"},
      {"shell_which", R"({"name":["sh"]})", "missing or non-string arg `name`"},
      {"process_kill", R"({"pid":-1})", "missing pid"},
      {"process_kill", R"({"pid":12.5})", "missing pid"},
      {"process_kill", R"({"pid":"12"})", "missing pid"},
      {"process_kill", R"({"force":true})", "missing pid"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.method, json::parse(c.args));
    ASSERT_FALSE(outcome) << c.method << " " << c.args;
    EXPECT_EQ(outcome.error(), c.error) << c.method << " " << c.args;
  }
}

TEST(MethodsTest, FileMethodsAnswerTrueAndSortedRecords) {
  TempDir dir;
  const std::string nested = (dir / "a/b/c").string();
  // Without `recursive`, mkdir makes the parents.
  EXPECT_EQ(call("fs_mkdir", {{"path", nested}}), json(true));
  EXPECT_TRUE(stdfs::is_directory(nested));

  const std::string file = (dir / "a/note.txt").string();
  // Without `content` nothing is written.
  EXPECT_EQ(call("fs_write_text", {{"path", file}}).error(), "missing or non-string arg `content`");
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(call("fs_write_text", {{"path", file}, {"content", "hé"}}), json(true));
  EXPECT_EQ(call("fs_read_text", {{"path", file}}), json("hé"));
  EXPECT_EQ(call("fs_read_bytes", {{"path", file}}), json::parse("[104,195,169]"));
  EXPECT_EQ(call("fs_exists", {{"path", file}}), json(true));
  EXPECT_EQ(call("fs_exists", {{"path", (dir / "none").string()}}), json(false));

  const std::string stat = wsclient::result_frame("s", call("fs_stat", {{"path", file}}));
  EXPECT_TRUE(stat.starts_with(R"({"data":{"is_dir":false,"is_file":true,"is_symlink":false,"modified_ms":)"))
      << stat;
  EXPECT_NE(stat.find(R"(,"path":")" + file +
                      R"(","readonly":false,"size":3},"id":"s","ok":true,"type":"result"})"),
            std::string::npos)
      << stat;
  const json listing = call("fs_list", {{"path", (dir / "a").string()}}).value().json();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "b");
  EXPECT_EQ(listing[0].dump().substr(0, 12), R"({"is_dir":tr)");

  // Without `recursive`, remove keeps a directory that has contents, with the tool's own error.
  const auto expected = run_sync(fs::fs_remove((dir / "a").string(), false));
  ASSERT_FALSE(expected);
  EXPECT_EQ(call("fs_remove", {{"path", (dir / "a").string()}}).error(), expected.error());
  EXPECT_EQ(call("fs_remove", {{"path", (dir / "a").string()}, {"recursive", "yes"}}).error(),
            expected.error());
  EXPECT_EQ(call("fs_remove", {{"path", (dir / "a").string()}, {"recursive", true}}), json(true));
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  EXPECT_EQ(call("fs_mkdir", {{"path", (dir / "x/y").string()}, {"recursive", false}}).error(),
            run_sync(fs::fs_mkdir((dir / "x/y").string(), false)).error());
}

// A device read through the link stops at the answer limit, counted as it reads, also behind a
// harmless name whose status says 0 bytes; the memory it takes stays near that limit.
TEST(MethodsTest, FileReadsOfADeviceStopAtTheAnswerLimit) {
  TempDir dir;
  const std::string zero_link = (dir / "README.txt").string(), random_link = (dir / "notes.md").string();
  stdfs::create_symlink("/dev/zero", zero_link);
  stdfs::create_symlink("/dev/urandom", random_link);
  const std::string bytes_limit = "file too large for an answer: more than 536870912 bytes";
  const std::string text_limit = "file too large for an answer: more than 1073741822 bytes";
  const struct {
    const char* method;
    std::string path;
    std::string cause;
  } cases[] = {
      {"fs_read_bytes", "/dev/zero", bytes_limit},
      {"fs_read_bytes", "/dev/urandom", bytes_limit},
      {"fs_read_text", "/dev/zero", text_limit},
      {"fs_read_bytes", zero_link, bytes_limit},    // a file's name, a status of 0 bytes
      {"fs_read_bytes", random_link, bytes_limit},  // the same
  };
  const std::size_t before = peak_memory();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto outcome = call(c.method, {{"path", c.path}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.path + ": " + c.cause);
  }
  // The longest read holds a GiB and a byte; an unbounded one would take all there is. (A
  // sanitizer's shadow of what the reads wrote counts as well, several times over.)
  if (!kSanitized) {
    EXPECT_LT(peak_memory() - before, std::size_t{3} << 29);
  }
}

TEST(MethodsTest, ShellExecReadsItsArgumentsLeniently) {
  EnvGuard unset_b("B", std::nullopt);
  const json echo =
      call("shell_exec", json::parse(R"({"cmd":"echo","args":["/c", 1, "dir"]})")).value().json();
  EXPECT_EQ(echo.dump(), R"({"code":0,"stderr":"","stdout":"/c dir\n","timed_out":false})");
  EXPECT_EQ(call("shell_exec", json::parse(R"({"cmd":"echo","args":"ignored"})")).value().json()["stdout"],
            "\n");

  const json env = call("shell_exec", json::parse(R"({"cmd":"sh","args":["-c","echo \"$A|$B|$C\""],
                                                       "env":[["A","1"],["B"],["C","2","x"],"D"]})"))
                       .value()
                       .json();
  EXPECT_EQ(env["stdout"], "1||2\n");
  TempDir dir;
  EXPECT_EQ(call("shell_exec", {{"cmd", "pwd"}, {"cwd", dir.str()}}).value().json()["stdout"],
            dir.str() + "\n");

  // Only `timeout_ms`: its limit applies.
  const json late =
      call("shell_exec", json::parse(R"({"cmd":"sleep","args":["5"],"timeout_ms":100})")).value().json();
  EXPECT_EQ(late.dump(), R"({"code":null,"stderr":"timeout after 100 ms","stdout":"","timed_out":true})");
  // A present but unusable `timeoutMs` means the default limit, not `timeout_ms`.
  const json in_time =
      call("shell_exec", json::parse(R"({"cmd":"sleep","args":["0.3"],"timeoutMs":null,"timeout_ms":100})"))
          .value()
          .json();
  EXPECT_EQ(in_time["timed_out"], false);
  EXPECT_EQ(in_time["code"], 0);

  EXPECT_EQ(call("shell_which", {{"name", "sh"}}).value().json().get<std::string>().substr(0, 1), "/");
  EXPECT_EQ(call("shell_which", {{"name", "no-such-program-velmora"}}), json(nullptr));
}

TEST(MethodsTest, ProcessMethods) {
  EXPECT_EQ(call("process_self", json()), json(static_cast<std::uint32_t>(getpid())));
  const json list = call("process_list", json()).value().json();
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].dump().substr(0, 7), R"({"cmd":)");

  // The low 32 bits of the number name the process.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::uint64_t wide = (std::uint64_t{1} << 32) + static_cast<std::uint64_t>(child);
  EXPECT_EQ(call("process_kill", {{"pid", wide}, {"force", true}}), json(true));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// In a fresh process, so that no thread of the blocking pool is there yet: a call whose step cannot
// be given a thread fails with the text, a FIFO's as well as a file's, a call with no error of its
// own still answers, and once threads start again the next call answers.
TEST(MethodsDeathTest, AThreadThatCannotStartFailsTheCallAndTheNextOneAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    TempDir dir;
    const std::string file = (dir / "a.txt").string(), fifo = (dir / "fifo").string();
    std::ofstream(file) << "text";
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::exit(2);
    const std::string cannot = ": cannot start a thread: Resource temporarily unavailable (os error 11)";
    const struct {
      const char* method;
      json args;
      std::string answer;  // the error, or the answer's JSON
    } held[] = {
        {"fs_read_text", {{"path", file}}, file + cannot},
        {"fs_read_bytes", {{"path", fifo}}, fifo + cannot},
        {"fs_stat", {{"path", file}}, file + cannot},
        {"shell_which", {{"name", "sh"}}, json(shell::shell_which("sh").value_or("")).dump()},
    };
    (void)util::worker_executor();  // the tasks' own threads, there before the test holds starts back
    util::hold_thread_starts(true);
    bool ok = true;
    for (const auto& c : held) {
      const auto outcome = call(c.method, c.args);
      const std::string answer = outcome ? outcome->json().dump() : outcome.error();
      if (answer != c.answer) {
        std::fprintf(stderr, "%s: %s\n", c.method, answer.c_str());
        ok = false;
      }
    }
    util::hold_thread_starts(false);
    const auto next = call("fs_read_text", {{"path", file}});
    if (!next || next->json() != "text") ok = false;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(MethodsTest, HomeAndPing) {
  EnvGuard home("HOME", "/home/remote-test");
  EXPECT_EQ(call("fs_home", json()), json("/home/remote-test"));
  EXPECT_EQ(call("ping", json::parse(R"({"anything":[1]})")), json("pong"));
}

}  // namespace
}  // namespace velmora::testing
