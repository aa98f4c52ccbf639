/*
 * Checks that terminal sessions let go of what they take. After many spawn and kill cycles, after
 * killing sessions that still have a large write pending, and after each setup step fails for lack
 * of descriptors, the process must return to the descriptors, threads and children it had before.
 * open_fds and thread_count read /proc/self. allow_descriptors lowers the soft descriptor limit so
 * that exactly a chosen number more can be opened.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pty/pty_fixture.h"
#include "support/eventually.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using PtyResources = PtyTest;

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    fds.insert(fd);
  }
  // The listing's own descriptor is gone by now.
  std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  return fds;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(PtyResources, SpawnKillCyclesLeaveNoDescriptorsThreadsOrChildren) {
  ASSERT_EQ(text(call("pty_list", json::object())), "[]");  // the worker pool is up
  const std::set<int> fds = open_fds();
  const std::size_t threads = thread_count();

  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(text(spawn("leak")), "null");
    ASSERT_EQ(text(call("pty_kill", {{"id", "leak"}})), "null");
  }
  // Every kill must produce its own exit event before resources are compared. Descriptors and
  // threads are then polled with eventually, since they may be released after the exit.
  ASSERT_TRUE(app.wait_for([&](const auto& events) { return count_named(events, "pty:exit") == kCycles; }));
  EXPECT_TRUE(eventually([&] { return open_fds() == fds; }));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; })) << thread_count() << " vs " << threads;
  EXPECT_TRUE(no_children());
}

// Writes still queued and programs left in a session: the kill lets go of them all the same.
TEST_F(PtyResources, KilledSessionsWithQueuedWritesAndLeftoverProgramsLetGoOfEverything) {
  ASSERT_EQ(text(call("pty_list", json::object())), "[]");
  const std::set<int> fds = open_fds();
  const std::size_t threads = thread_count();
  TempDir dir;
  // With echo on, the terminal shows the first bytes it has taken of the write.
  const auto script = write_script(dir, "busy", "stty raw\nsleep 300 &\necho rea''dy\nexec sleep 1000\n");
  constexpr int kSessions = 10;
  std::vector<std::future<host::Answer>> writes;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "busy" + std::to_string(i);
    ASSERT_EQ(text(spawn(id, {{"shell", script.string()}})), "null");
    wait_output(id, "ready");
    // The program never reads, so a 1 MiB write stays pending. Seeing x echoed shows that the
    // write has begun.
    writes.push_back(invoke("pty_write", {{"id", id}, {"data", std::string(1 << 20, 'x')}}));
    wait_output(id, "xxxx");
  }
  for (int i = 0; i < kSessions; ++i)
    ASSERT_EQ(text(call("pty_kill", {{"id", "busy" + std::to_string(i)}})), "null");
  // Each pending write is answered with the ended-session error once its session is killed.
  for (auto& w : writes) EXPECT_EQ(answer_within(w), "error: write: the terminal session has ended");
  ASSERT_TRUE(app.wait_for([&](const auto& events) { return count_named(events, "pty:exit") == kSessions; }));
  EXPECT_TRUE(eventually([&] { return open_fds() == fds; }));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; })) << thread_count() << " vs " << threads;
  EXPECT_TRUE(eventually(no_children));
}

// Lets this process open exactly `more` descriptors beyond those it has.
void allow_descriptors(int more) {
  const std::set<int> taken = open_fds();
  int free = 0, limit = 0;
  // Counts free descriptor numbers upward from 0, skipping taken ones, and stops on the first free
  // number past the wanted count. For example, with taken {0,1,2,5} and more 2, the loop stops at
  // limit 6, so only 3 and 4 can still be opened.
  for (;; ++limit) {
    if (taken.contains(limit)) continue;
    if (free == more) break;
    ++free;
  }
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
}

// Every step that runs out of descriptors answers its own text and lets go of what came before.
TEST_F(PtyResources, EachStepOutOfDescriptorsFailsAndLetsGoOfEverything) {
  ASSERT_EQ(text(call("pty_list", json::object())), "[]");
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  const std::set<int> fds = open_fds();
  std::set<std::string> steps;
  // Allows one more descriptor on each round until spawn succeeds. The limit is restored right
  // after the spawn, so the checks that follow can open descriptors themselves.
  for (int more = 0;; ++more) {
    SCOPED_TRACE(more);
    ASSERT_LT(more, 20);
    allow_descriptors(more);
    const host::Answer answer = spawn("x");
    setrlimit(RLIMIT_NOFILE, &original);
    if (answer) break;
    const std::string cause = ": Too many open files (os error 24)";
    ASSERT_TRUE(answer.error().ends_with(cause)) << answer.error();
    steps.insert(answer.error().substr(0, answer.error().size() - cause.size()));
    // A failed step must have closed the descriptors of the earlier steps, left no child and
    // listed no session.
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(no_children());
    EXPECT_EQ(text(call("pty_list", json::object())), "[]");
  }
  // Each of the four steps must have been the one to fail at some allowance before spawn
  // succeeded.
  EXPECT_EQ(steps, (std::set<std::string>{"openpty", "spawn `/bin/sh`", "clone reader", "take writer"}));
}

}  // namespace
}  // namespace velmora::testing
