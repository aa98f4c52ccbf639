#pragma once

#include <cstdlib>

namespace velmora::testing {

// A session bus address that reaches nothing: tests, and the programs they start, never touch the
// user's own keyring, so a token is stored as plain text unless a test starts a keyring of its own.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/velmora-tests-have-no-session-bus";

// Set once, before any test of a program that includes this runs.
inline const bool kSessionBusCutOff = [] {
  return ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1) == 0;
}();

}  // namespace velmora::testing
