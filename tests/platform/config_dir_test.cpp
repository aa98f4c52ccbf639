/*
 * Checks how the configuration, data and cache folders are derived from the XDG variables and
 * HOME, changing the process environment through set() before each call.
 */
#include "platform/config_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::platform {
namespace {

// A null value unsets the variable, so the cases can tell an unset variable from an empty one.
void set(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(AppDirs, FromTheXdgVariableOrTheHomeFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> config;
  };
  // An XDG value is used only when it is absolute. An empty or relative one falls back to
  // HOME/.config, and no folder results when HOME is unset, empty or relative.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/ru.velmora.desktop"},
      {"/x/cfg", nullptr, "/x/cfg/ru.velmora.desktop"},
      {"", "/home/u", "/home/u/.config/ru.velmora.desktop"},
      {"relative/cfg", "/home/u", "/home/u/.config/ru.velmora.desktop"},
      {nullptr, "/home/u", "/home/u/.config/ru.velmora.desktop"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = app_config_dir("ru.velmora.desktop");
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.config)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// With their variables unset, data and cache fall back to HOME/.local/share and HOME/.cache.
// Nothing restores the environment, so the values set here stay set for any later test in this
// process.
TEST(AppDirs, DataAndCacheFollowTheirOwnVariables) {
  set("HOME", "/home/u");
  set("XDG_DATA_HOME", nullptr);
  set("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(app_data_dir("ru.velmora.desktop"), "/home/u/.local/share/ru.velmora.desktop");
  EXPECT_EQ(app_cache_dir("ru.velmora.desktop"), "/home/u/.cache/ru.velmora.desktop");
  set("XDG_DATA_HOME", "/d");
  set("XDG_CACHE_HOME", "/c");
  EXPECT_EQ(app_data_dir("ru.velmora.desktop"), "/d/ru.velmora.desktop");
  EXPECT_EQ(app_cache_dir("ru.velmora.desktop"), "/c/ru.velmora.desktop");
}

}  // namespace
}  // namespace velmora::platform
