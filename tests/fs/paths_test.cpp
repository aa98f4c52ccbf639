/*
 * Tests how "~" is expanded and how the home directory is found. Each row of the table is run with
 * HOME set by `EnvGuard`, which restores the variable afterwards. HOME is preferred over
 * USERPROFILE even when it is empty. `fs_home` returns the home as text or an error, while
 * `expand_tilde` keeps the system's bytes.
 */
#include "commands/fs/paths.h"

#include <gtest/gtest.h>

#include "commands/fs/file_tools.h"
#include "support/env_guard.h"

namespace velmora::fs {
namespace {

using testing::EnvGuard;

struct Expansion {
  const char* home;
  const char* path;
  const char* expanded;
};

// Only a leading "~" is expanded, with the separators after it dropped: "~\\/notes.txt" loses
// both, but "~//\\\\x" keeps its backslashes. A home ending in "/" is not doubled, and an empty
// home turns "~/x" into "x".
const Expansion kExpansions[] = {
    {"/home/user", "~", "/home/user/"},
    {"/home/user", "~/notes.txt", "/home/user/notes.txt"},
    {"/home/user", "~\\notes.txt", "/home/user/notes.txt"},
    {"/home/user", "~\\/notes.txt", "/home/user/notes.txt"},
    {"/home/user", "~//\\\\x", "/home/user/\\\\x"},
    {"/home/user", "~docs", "/home/user/docs"},
    {"/home/user", "~/\\docs", "/home/user/\\docs"},
    {"/home/user", "a~b", "a~b"},
    {"/home/user", "/data/a.txt", "/data/a.txt"},
    {"/home/user", "", ""},
    {"/home/user", " ~/x", " ~/x"},
    {"/home/user/", "~/x", "/home/user/x"},
    {"/home/user/", "~", "/home/user/"},
    {"/", "~/x", "/x"},
    {"", "~/x", "x"},
    {"", "~", ""},
};

TEST(ExpandTilde, JoinsTheRestToTheHome) {
  for (const auto& c : kExpansions) {
    SCOPED_TRACE(std::string("home '") + c.home + "' path '" + c.path + "'");
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(expand_tilde(c.path), c.expanded);
  }
}

TEST(HomeDir, FallsBackToUserProfileAndKeepsAnEmptyHome) {
  {
    // With HOME unset, USERPROFILE is used by all three functions.
    EnvGuard home("HOME", std::nullopt);
    EnvGuard profile("USERPROFILE", "/profiles/u");
    EXPECT_EQ(home_dir(), "/profiles/u");
    EXPECT_EQ(fs_home(), "/profiles/u");
    EXPECT_EQ(expand_tilde("~/x"), "/profiles/u/x");
  }
  {
    // A set but empty HOME is kept and does not fall back to USERPROFILE.
    EnvGuard home("HOME", "");
    EnvGuard profile("USERPROFILE", "/profiles/u");
    EXPECT_EQ(home_dir(), "");
    EXPECT_EQ(fs_home(), "");
    EXPECT_EQ(expand_tilde("~/x"), "x");
  }
}

TEST(HomeDir, NoneWithoutEitherVariable) {
  EnvGuard home("HOME", std::nullopt);
  EnvGuard profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(home_dir(), std::nullopt);
  EXPECT_EQ(fs_home().error(), "HOME/USERPROFILE not set");
  // With no home at all, the path is returned unchanged.
  EXPECT_EQ(expand_tilde("~/x"), "~/x");
}

TEST(HomeDir, TextReplacesInvalidSequences) {
  EnvGuard home("HOME", "/home/\xff\xfez");
  EXPECT_EQ(fs_home(), "/home/\xEF\xBF\xBD\xEF\xBF\xBDz");
  // The path itself keeps the system's bytes; only texts are repaired.
  EXPECT_EQ(expand_tilde("~/a"), "/home/\xff\xfez/a");
  // `path_error` joins path and cause as "path: cause", repairing the path's invalid bytes in the
  // text.
  EXPECT_EQ(path_error(expand_tilde("~/a"), "cause"), "/home/\xEF\xBF\xBD\xEF\xBF\xBDz/a: cause");
}

}  // namespace
}  // namespace velmora::fs
