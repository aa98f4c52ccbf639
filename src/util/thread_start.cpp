/*
 * Starts detached threads and reports a failed start as an error text instead of an exception.
 * g_failing records that a warning went out since the last start that worked, so a run of failures
 * logs only once; thread_started clears it. While g_held is set, each start fails with EAGAIN
 * before any thread is tried.
 */
#include "util/thread_start.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "util/logging.h"

namespace velmora::util {

namespace {

std::atomic<bool> g_failing{false};
std::atomic<bool> g_held{false};

}  // namespace

std::string thread_start_failure(int code) {
  std::string text =
      fmt::format("cannot start a thread: {} (os error {})", std::system_category().message(code), code);
  if (!g_failing.exchange(true, std::memory_order_relaxed)) log::warn(log::kProgramTarget, "{}", text);
  return text;
}

void thread_started() {
  // Checking first spares the shared flag a write on every start that works.
  if (g_failing.load(std::memory_order_relaxed)) g_failing.store(false, std::memory_order_relaxed);
}

std::expected<void, std::string> start_thread(std::move_only_function<void()> body) {
  if (const int code = held_thread_start(); code != 0) return std::unexpected(thread_start_failure(code));
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_failure(e.code().value()));
  }
  thread_started();
  return {};
}

void hold_thread_starts(bool held) { g_held.store(held, std::memory_order_relaxed); }

int held_thread_start() { return g_held.load(std::memory_order_relaxed) ? EAGAIN : 0; }

}  // namespace velmora::util
