/*
 * Tests the Linux spawn helpers. It checks how a program name and an optional PATH turn into the
 * paths tried in turn, and how an Environment copy replaces or appends NAME=value entries. It also
 * checks which errno a failed start reports, and the exit code or signal that reap returns. start
 * gives every spawn the current environment and default Stdio, so only the candidates and argv
 * vary.
 */
#include "platform/linux/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using Strings = std::vector<std::string>;

// A missing PATH gives the same candidates as "/bin:/usr/bin". A trailing slash adds no second
// slash. An empty PATH, or an empty entry in it, stands for the bare name. A name that holds a
// slash is tried only as given.
TEST(SearchPath, CandidatesInTheOrderTheyAreTried) {
  const struct {
    std::string_view program;
    std::optional<std::string_view> path;
    Strings candidates;
  } cases[] = {
      {"sh", "/bin:/usr/bin/", {"/bin/sh", "/usr/bin/sh"}},
      {"sh", std::nullopt, {"/bin/sh", "/usr/bin/sh"}},
      {"sh", "", {"sh"}},
      {"sh", ":/x:", {"sh", "/x/sh", "sh"}},
      {"./sh", "/bin", {"./sh"}},
      {"/bin/sh", "/usr/bin", {"/bin/sh"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_path_candidates(c.program, c.path), c.candidates) << c.program;
}

TEST(Environment, SetReplacesTheSameNameOrAppends) {
  Environment env = Environment::current();
  const std::size_t ours = env.entries().size();
  env.set("VELMORA_SPAWN_TEST", "1");
  env.set("VELMORA_SPAWN_TEST_B", "2");
  // Setting a name that is already present rewrites its entry in place. So the count grows by two,
  // not three, and the first name keeps its index.
  env.set("VELMORA_SPAWN_TEST", "3");
  ASSERT_EQ(env.entries().size(), ours + 2);
  EXPECT_EQ(env.entries()[ours], "VELMORA_SPAWN_TEST=3");
  EXPECT_EQ(env.get("VELMORA_SPAWN_TEST_B"), "2");
  EXPECT_EQ(env.get("VELMORA_SPAWN"), std::nullopt);
}

std::expected<Spawned, int> start(Strings candidates, Strings argv = {"probe"}) {
  return spawn(Launch{std::move(argv), Environment::current(), std::nullopt}, candidates, Stdio{});
}

// Missing candidates lead on to the next; the cause is the last one's, or "denied" once any was.
TEST(Spawn, TheCauseOfAFailedStart) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "not a program";
  const std::string missing = (dir / "missing").string(), plain = (dir / "plain").string();
  // A regular file that is not a program gives EACCES, and so does a directory. A path through a
  // file gives ENOTDIR. With plain and then missing, the earlier EACCES wins over the later
  // ENOENT.
  const struct {
    Strings candidates;
    int error;
  } cases[] = {
      {{missing}, ENOENT},        {{plain + "/x"}, ENOTDIR}, {{plain}, EACCES},
      {{plain, missing}, EACCES}, {{dir.str()}, EACCES},
  };
  for (const auto& c : cases) {
    auto started = start(c.candidates);
    ASSERT_FALSE(started) << c.candidates[0];
    EXPECT_EQ(started.error(), c.error) << c.candidates[0];
  }
}

TEST(Spawn, TheEndComesBackAsAnExitCodeOrASignal) {
  const struct {
    std::string script;
    ExitStatus status;
  } cases[] = {
      {"exit 0", Exited{0}},
      {"exit 3", Exited{3}},
      {"kill -TERM $$", Signalled{SIGTERM}},
  };
  for (const auto& c : cases) {
    // The first candidate does not exist, so every case also shows spawn moving on to /bin/sh.
    auto started = start({"/missing/sh", "/bin/sh"}, {"sh", "-c", c.script});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(reap(started->pid), c.status) << c.script;
    EXPECT_EQ(exit_code(c.status), std::holds_alternative<Exited>(c.status)
                                       ? std::optional<int>(std::get<Exited>(c.status).code)
                                       : std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::platform
