/*
 * Tests shell_which, which searches the PATH variable for the first entry naming an executable
 * regular file and returns that path or nothing. Each case sets PATH through EnvGuard before
 * calling, and a last test reads the same answers through the registered command as JSON text.
 */
#include "commands/shell/which.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/page/registry.h"
#include "support/command_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Writes a shebang-only script; executable files get owner read, write and execute, others only
// owner read and write.
void program(const stdfs::path& p, bool executable = true) {
  std::ofstream(p) << "#!/bin/sh\n";
  stdfs::permissions(
      p, executable ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(ShellWhich, FirstExecutableRegularFileAlongThePath) {
  TempDir root;
  const std::string a = root.str() + "/a", b = root.str() + "/b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  program(a + "/plain", false);
  program(b + "/plain");
  stdfs::create_directory(a + "/tool");  // a directory is never an answer
  program(b + "/tool");
  program(a + "/both");
  program(b + "/both");
  // A symlink to an executable file counts, and its link path is returned, not its target.
  stdfs::create_symlink(b + "/tool", a + "/linked");
  // A dangling link is skipped, so the search moves on to b/dangling.
  stdfs::create_symlink(b + "/gone", a + "/dangling");
  program(b + "/dangling");

  // Empty PATH entries are skipped, and a trailing slash gives b/tool without a doubled slash. A
  // name with a slash is joined to each entry, as a/../b/tool shows, or used as given if it is
  // absolute. An unset or empty PATH, an entry with a 0xFF byte, or an empty name finds nothing.
  const struct {
    std::optional<std::string> path;
    std::string name;
    std::optional<std::string> found;
  } cases[] = {
      {a + ":" + b, "plain", b + "/plain"},
      {a + ":" + b, "tool", b + "/tool"},
      {a + ":" + b, "both", a + "/both"},
      {b + ":" + a, "both", b + "/both"},
      {a + ":" + b, "linked", a + "/linked"},
      {a + ":" + b, "dangling", b + "/dangling"},
      {"::" + b + "/:", "tool", b + "/tool"},
      {a + ":" + b, "missing", std::nullopt},
      {a, b + "/tool", b + "/tool"},
      {a, "../b/tool", a + "/../b/tool"},
      {"", "tool", std::nullopt},
      {std::nullopt, "tool", std::nullopt},
      {std::nullopt, b + "/tool", std::nullopt},
      {a + ":\xff" + b, "tool", std::nullopt},
      {a + ":" + b, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("<unset>") + " " + c.name);
    // The trace labels a missing PATH value as unset.
    EnvGuard path("PATH", c.path);
    EXPECT_EQ(shell_which(c.name), c.found);
  }
}

TEST(ShellWhich, AnswersThroughItsEntry) {
  TempDir root;
  program(root / "tool");
  EnvGuard path("PATH", root.str());
  // A found path comes back as a JSON string; a missing name gives the text null.
  EXPECT_EQ(testing::call_command("shell_which", {{"name", "tool"}}),
            nlohmann::json(root.str() + "/tool").dump());
  EXPECT_EQ(testing::call_command("shell_which", {{"name", "none"}}), "null");
}

}  // namespace
}  // namespace velmora::shell
