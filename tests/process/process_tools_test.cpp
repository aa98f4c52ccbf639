/*
 * Tests the process tools against live processes that the test starts itself. process_list must
 * describe this process and its sleeping, stopped and zombie children as /proc shows them, sorted
 * busiest first. process_info_from must turn raw records into names and status text, with
 * fallbacks. process_kill must look a pid up before it signals. Child, state_of and reaches let a
 * test start a child, wait for the kernel's state letter, and kill and reap it on scope exit. The
 * last test checks that the command's text, the generic record JSON and the direct writers agree.
 */
#include "commands/process/process_tools.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "commands/page/registry.h"
#include "platform/process_table.h"
#include "support/command_call.h"
#include "util/record.h"

// Declared so that children started by posix_spawnp inherit this process's environment.
extern char** environ;

namespace velmora::process {
namespace {

using json = nlohmann::json;
using testing::run_sync;

// A child of the test itself, so the test can wait for it and see how it ended.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  // SIGKILL followed by waitpid ends and reaps the child in any state, even when it is stopped. A
  // pid_ of -1 marks a child that was already waited for.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // How it ended: the signal that ended it, or 0.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A normal exit gives 0 whatever its code; an ending by signal gives the signal number.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

const ProcessInfo* find(const std::vector<ProcessInfo>& list, std::uint32_t pid) {
  for (const auto& p : list)
    if (p.pid == pid) return &p;
  return nullptr;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in stat sits in parentheses and may hold ')' or spaces. So the state letter
  // is taken two bytes past the last ')'. A file that cannot be read gives '?'.
  return stat.empty() ? '?' : stat[stat.rfind(')') + 2];
}

// Waits until the kernel shows the process in `state`.
bool reaches(pid_t pid, char state) {
  // Polls every 2 ms for at most 20 seconds; false means the state never showed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (state_of(pid) != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> own_cmdline() {
  std::ifstream in("/proc/self/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument in /proc/self/cmdline ends with a NUL, so the text is split after each NUL.
  while (start < text.size()) {
    const auto nul = text.find('\0', start);
    args.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

TEST(ProcessList, DescribesOurOwnProcessAndOurChildren) {
  Child sleeper({"sleep", "30"});
  Child stopped({"sleep", "31"});
  ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
  ASSERT_TRUE(reaches(stopped.pid(), 'T'));
  // The forked child exits at once and is not waited for until after the listing, so it is a
  // zombie while the list is taken.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(reaches(zombie, 'Z'));

  const auto list = run_sync(process_list());
  const auto* self = find(list, static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->cmd, own_cmdline());
  // The expected name is the file name of argv[0], cut to 15 characters.
  EXPECT_EQ(self->name, std::filesystem::path(own_cmdline()[0]).filename().string().substr(0, 15));
  // user is expected to be the numeric uid as text.
  EXPECT_EQ(self->user, std::to_string(::getuid()));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(self->started_at, now);
  // This process started within the last ten minutes, which also shows that started_at counts
  // seconds since the epoch.
  EXPECT_GT(self->started_at + 600, now);
  EXPECT_GT(self->mem_kb, 0u);

  const auto* sleeping = find(list, static_cast<std::uint32_t>(sleeper.pid()));
  ASSERT_NE(sleeping, nullptr);
  EXPECT_EQ(sleeping->name, "sleep");
  EXPECT_EQ(sleeping->cmd, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(sleeping->status, "Sleep");
  EXPECT_EQ(sleeping->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(find(list, static_cast<std::uint32_t>(stopped.pid()))->status, "Stop");
  const auto* dead = find(list, static_cast<std::uint32_t>(zombie));
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->status, "Zombie");
  // A zombie has no command line left, so its cmd is empty.
  EXPECT_TRUE(dead->cmd.empty());
  ::waitpid(zombie, nullptr, 0);

  for (std::size_t i = 1; i < list.size(); ++i) ASSERT_GE(list[i - 1].cpu, list[i].cpu) << i;
}

TEST(ProcessList, BusyProcessSortsBeforeAnIdleOne) {
  Child busy({"/bin/sh", "-c", "while :; do :; done"});
  Child idle({"sleep", "30"});
  ASSERT_TRUE(reaches(busy.pid(), 'R'));
  const auto list = run_sync(process_list());
  const auto* b = find(list, static_cast<std::uint32_t>(busy.pid()));
  const auto* i = find(list, static_cast<std::uint32_t>(idle.pid()));
  ASSERT_TRUE(b && i);
  EXPECT_GT(b->cpu, 0.0f);
  EXPECT_EQ(i->cpu, 0.0f);
  // Both pointers point into one vector, so comparing them checks that the busy entry comes
  // earlier in the list.
  EXPECT_LT(b, i);
}

TEST(ProcessInfoFrom, NamesStatesAndFallbacks) {
  using S = platform::ProcessState;
  // With an empty name, pid 0 falls back to "Idle" and pid 4 to "System". Any other pid becomes
  // "<no name> Process" followed by its pid. An Unknown state shows its raw value in parentheses,
  // and invalid UTF-8 becomes the replacement character.
  const struct {
    platform::ProcessRecord record;
    std::string name;
    std::string status;
  } cases[] = {
      {{9, 1, "bash", {}, S::Run}, "bash", "Run"},
      {{9, 1, "a\xff", {}, S::UninterruptibleDiskSleep}, "a\xEF\xBF\xBD", "UninterruptibleDiskSleep"},
      {{0, 0, "", {}, S::Idle}, "Idle", "Idle"},
      {{4, 0, "", {}, S::Parked}, "System", "Parked"},
      {{9, 0, "", {}, S::Unknown, 76}, "<no name> Process 9", "Unknown(76)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = process_info_from(c.record);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.status, c.status);
  }
  platform::ProcessRecord r{7, 0, "x", {"a\xfe", "b"}, S::Sleep};
  // 2047 bytes give a mem_kb of 1, so the byte count is divided by 1024 and the remainder dropped.
  r.memory_bytes = 2047;
  const auto info = process_info_from(r);
  // A parent id of 0 becomes no parent at all.
  EXPECT_EQ(info.parent_pid, std::nullopt);
  EXPECT_EQ(info.mem_kb, 1u);
  EXPECT_EQ(info.cmd, (std::vector<std::string>{"a\xEF\xBF\xBD", "b"}));
}

TEST(SortProcesses, BusiestFirstAndStable) {
  std::vector<ProcessInfo> list(5);
  // Pids 1 and 4 tie at 5, and pids 0 and 2 tie at 0. The expected order 3, 1, 4, 0, 2 keeps each
  // tie in its input order.
  const float cpus[] = {0, 5, 0, 120.5f, 5};
  for (std::uint32_t i = 0; i < 5; ++i) {
    list[i].pid = i;
    list[i].cpu = cpus[i];
  }
  sort_processes(list);
  std::vector<std::uint32_t> order;
  for (const auto& p : list) order.push_back(p.pid);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 1, 4, 0, 2}));
}

TEST(ProcessKill, UnknownIdsAreLookedUpFirst) {
  // 2147483648 and 4294967295 become negative as a signed pid, and kill treats negative pids as
  // groups. Whatever force is, each of these ids must get the not-found error.
  for (const std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    for (const std::optional<bool> force :
         {std::optional<bool>(), std::optional(false), std::optional(true)}) {
      SCOPED_TRACE(pid);
      EXPECT_EQ(process_kill(pid, force).error(), "pid " + std::to_string(pid) + " not found");
    }
  }
}

TEST(ProcessKill, PoliteAndForcedEnds) {
  const struct {
    std::optional<bool> force;
    int signal;
  } cases[] = {{std::nullopt, SIGTERM}, {false, SIGTERM}, {true, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    Child child({"sleep", "30"});
    ASSERT_TRUE(process_kill(static_cast<std::uint32_t>(child.pid()), c.force));
    EXPECT_EQ(child.wait(), c.signal);
  }
}

TEST(ProcessKill, AnswersThroughItsEntry) {
  Child child({"sleep", "30"});
  // A JSON null force acts like an absent one, and success answers with the text null.
  EXPECT_EQ(testing::call_command("process_kill", {{"pid", child.pid()}, {"force", nullptr}}), "null");
  EXPECT_EQ(child.wait(), SIGTERM);
  EXPECT_EQ(testing::call_command("process_kill", {{"pid", 4294967295u}}).error(),
            "pid 4294967295 not found");
}

// A forked copy of the test gives up its privileges, so the system refuses the signal.
TEST(ProcessKillDeathTest, RefusedSignalIsAnError) {
  // The fast style runs the statement in a plain fork, so the child still sees pid as it was
  // captured here.
  GTEST_FLAG_SET(death_test_style, "fast");
  Child target({"sleep", "30"});
  const auto pid = static_cast<std::uint32_t>(target.pid());
  if (::geteuid() != 0) GTEST_SKIP() << "needs a user that can give up its rights";
  // In the forked copy, exit 2 means the ids could not be dropped. Exit 0 means kill failed with
  // its own error text, and exit 1 covers any other result.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto killed = process_kill(pid, true);
        ::_exit(!killed && killed.error() == "kill returned false for pid " + std::to_string(pid) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The target must still be running, which shows the refused signal had no effect; Child's
  // destructor ends it afterwards.
  const char state = state_of(target.pid());
  EXPECT_TRUE(state != 'Z' && state != 'X' && state != '?') << "the target ended: " << state;
}

// The tool does not refuse the program's own id: a forced end ends it.
TEST(ProcessKillDeathTest, ForcedEndOfOurOwnId) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a forked child whose pid is what process_self returns, so only that
  // child dies by SIGKILL.
  EXPECT_EXIT((void)process_kill(process_self(), true), ::testing::KilledBySignal(SIGKILL), "");
}

TEST(ProcessSelf, IsOurOwnId) {
  EXPECT_EQ(process_self(), static_cast<std::uint32_t>(::getpid()));
  // The command answers with the pid as bare JSON number text.
  EXPECT_EQ(testing::call_command("process_self", json::object()), std::to_string(::getpid()));
}

// ordered_json keeps keys in the order of the text, where json sorts them.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ProcessRecordForms, SameValuesDifferentKeyOrder) {
  Child sleeper({"sleep", "30"});
  ASSERT_TRUE(reaches(sleeper.pid(), 'S'));
  auto text = testing::call_command("process_list", json::object());
  ASSERT_TRUE(text) << text.error();
  const auto ordered = nlohmann::ordered_json::parse(*text);
  ASSERT_FALSE(ordered.empty());
  for (const auto& p : ordered)
    ASSERT_EQ(keys_in_order(p), (std::vector<std::string>{"pid", "parent_pid", "name", "cmd", "status", "cpu",
                                                          "mem_kb", "user", "started_at"}));
  // A sleeping process reads the same in both calls.
  const auto generic = util::records_json<ProcessInfo>(run_sync(process_list()));
  const auto pick = [&](const json& list) {
    for (const auto& p : list)
      if (p["pid"] == sleeper.pid()) return p;
    return json();
  };
  const json from_command = pick(json::parse(*text));
  ASSERT_FALSE(from_command.is_null());
  EXPECT_EQ(from_command, pick(generic));

  ProcessInfo one{1, std::nullopt, "init", {"/sbin/init"}, "Sleep", 0.1f, 3, std::nullopt, 4};
  // record_json gives a json that dumps its keys sorted. The float is widened to double, so 0.1f
  // prints as 0.10000000149011612.
  EXPECT_EQ(
      util::record_json(one).dump(),
      R"({"cmd":["/sbin/init"],"cpu":0.10000000149011612,"mem_kb":3,"name":"init","parent_pid":null,"pid":1,)"
      R"("started_at":4,"status":"Sleep","user":null})");
  // A CPU figure that is not a number is null in both forms.
  one.cpu = std::numeric_limits<float>::quiet_NaN();
  // write_record keeps the fixed field order and writes NaN as null.
  util::JsonWriter page;
  util::write_record(page, one);
  EXPECT_EQ(page.take(),
            R"({"pid":1,"parent_pid":null,"name":"init","cmd":["/sbin/init"],"status":"Sleep","cpu":null,)"
            R"("mem_kb":3,"user":null,"started_at":4})");
  EXPECT_TRUE(util::record_json(one)["cpu"].is_null());

  // Written straight as text, the service's form is the text of its generic value.
  const ProcessInfo others[] = {
      one,
      {7, 1, "a \"b\"\n", {"x\xff", "", "日本"}, "Run", 12.5f, 0, "user", 0},
      {8, 2, "", {}, "", -0.0f, std::numeric_limits<std::uint64_t>::max(), "", 9},
  };
  // Quotes, a newline, invalid UTF-8, non-ASCII text, empty strings, negative zero and the largest
  // u64 must come out the same whether written directly or through the generic value.
  for (const ProcessInfo& p : others) {
    std::string direct, generic;
    util::append_record_json(direct, p);
    util::append_json_value(generic, util::record_json(p));
    EXPECT_EQ(direct, generic);
  }
}

}  // namespace
}  // namespace velmora::process
