// Long runs of the desktop side's work, each checked to give back what it took: descriptors,
// threads, child processes and resident memory come back to their level before the run, within
// the margins below. The counts are small under `make test`; `make soak` (VELMORA_SOAK=full) runs
// the full counts and prints a table of the figures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/page/registry.h"
#include "commands/pty/pty_state.h"
#include "commands/remote/methods.h"
#include "service/harness.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/kept_alive.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/usage.h"
#include "wsclient/runtime.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const bool kFull = [] {
  const char* v = std::getenv("VELMORA_SOAK");
  return v && std::string(v) == "full";
}();
int count(int full, int quick) { return kFull ? full : quick; }

// What a run may leave behind: threads of the blocking pool that are idle but not yet retired,
// and the allocator's caches. A leak per session, run or command shows as many times these.
constexpr std::size_t kThreadMargin = 4;
constexpr std::size_t kResidentMarginKb = 16 * 1024;

// An application that keeps count of the terminal events instead of keeping every event.
class CountingApp : public FakeApp {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == "pty:data") {
      const json p = json::parse(payload);
      if (p["chunk"].get<std::string>().find("soak-ok") != std::string::npos) seen_.insert(p["id"]);
    } else if (event == "pty:exit") {
      ++exits_;
    }
    cv_.notify_all();
    return {};
  }
  bool wait(const std::function<bool()>& holds, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, holds);
  }
  // Under the lock of wait():
  bool saw(const std::string& id) const { return seen_.contains(id); }
  std::size_t exits() const { return exits_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::size_t exits_ = 0;
};

std::future<host::Answer> invoke(host::AppHandle& app, std::string name, json args) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto answer = promise->get_future();
  // As the page sends them: parsed from text.
  host::Invocation invocation{
      std::move(name), json::parse(args.dump()),
      host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); }), "main"};
  EXPECT_TRUE(page::handle_invoke(invocation, app));
  return answer;
}

std::string text(const host::Answer& a) { return a ? *a : "error: " + a.error(); }

// Measures a run and checks what it gave back; prints its row of the table under `make soak`.
class Soak {
 public:
  Soak(std::string name, int runs) : name_(std::move(name)), runs_(runs), before_(usage_now()) {
    start_ = std::chrono::steady_clock::now();
  }

  void finish() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Threads, children and descriptors are let go of as the work winds down: give them a while.
    eventually([&] { return back(usage_now()); }, 30s, 10ms);
    const Usage after = usage_now();
    EXPECT_LE(after.descriptors, before_.descriptors) << where();
    EXPECT_LE(after.threads, before_.threads + kThreadMargin) << where();
    EXPECT_LE(after.children, before_.children) << where();
    if (!kSanitized) {
      EXPECT_LE(after.resident_kb, before_.resident_kb + kResidentMarginKb) << where();
    }
    if (kFull) print_row(seconds, after);
  }

 private:
  bool back(const Usage& now) const {
    return now.descriptors <= before_.descriptors && now.threads <= before_.threads + kThreadMargin &&
           now.children <= before_.children;
  }
  std::string where() const { return name_ + ": before " + before_.text() + "; after " + usage_now().text(); }

  void print_row(double seconds, const Usage& after) const {
    static std::once_flag header;
    std::call_once(header, [] {
      std::printf("\n%-40s %7s %8s %13s %11s %10s %15s\n", "soak", "count", "seconds", "descriptors",
                  "threads", "children", "resident MiB");
    });
    const auto pair = [](std::size_t a, std::size_t b) {
      return std::to_string(a) + " -> " + std::to_string(b);
    };
    std::printf("%-40s %7d %8.1f %13s %11s %10s %15s\n", name_.c_str(), runs_, seconds,
                pair(before_.descriptors, after.descriptors).c_str(),
                pair(before_.threads, after.threads).c_str(), pair(before_.children, after.children).c_str(),
                pair(before_.resident_kb / 1024, after.resident_kb / 1024).c_str());
    std::fflush(stdout);
  }

  std::string name_;
  int runs_;
  Usage before_;
  std::chrono::steady_clock::time_point start_;
};

TEST(Soak, TerminalSessionsSpawnedWrittenToAndKilled) {
  CountingApp& app = kept_alive(new CountingApp());
  app.mutable_states().manage(pty::PtyState{});
  ASSERT_EQ(text(invoke(app, "pty_list", json::object()).get()), "[]");  // the worker pool is up

  const int sessions = count(1000, 40);
  constexpr int kAtOnce = 8;
  Soak soak("terminal sessions", sessions);
  for (int first = 0; first < sessions; first += kAtOnce) {
    std::vector<std::string> ids;
    for (int i = first; i < std::min(sessions, first + kAtOnce); ++i) ids.push_back("s" + std::to_string(i));
    for (const auto& id : ids)
      ASSERT_EQ(
          text(
              invoke(app, "pty_spawn", {{"id", id}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}}).get()),
          "null");
    for (const auto& id : ids)
      ASSERT_EQ(text(invoke(app, "pty_write", {{"id", id}, {"data", "echo soak-''ok\n"}}).get()), "null");
    for (const auto& id : ids) ASSERT_TRUE(app.wait([&] { return app.saw(id); })) << id;
    for (const auto& id : ids) ASSERT_EQ(text(invoke(app, "pty_kill", {{"id", id}}).get()), "null");
  }
  ASSERT_TRUE(app.wait([&] { return app.exits() == static_cast<std::size_t>(sessions); }));
  EXPECT_EQ(text(invoke(app, "pty_list", json::object()).get()), "[]");
  soak.finish();
}

TEST(Soak, ProgramRunsWithTimeouts) {
  FakeApp app;
  // One run first, so that the pools and the reactor that watches children have come up.
  ASSERT_TRUE(invoke(app, "shell_exec", {{"cmd", "/bin/true"}, {"args", json::array()}}).get());
  const int runs = count(10000, 200);
  constexpr int kAtOnce = 16, kTimeoutEvery = 25;
  Soak soak("shell_exec runs (1 in 25 timed out)", runs);
  std::atomic<int> timed_out = 0;
  for (int first = 0; first < runs; first += kAtOnce) {
    std::vector<std::pair<bool, std::future<host::Answer>>> batch;
    for (int i = first; i < std::min(runs, first + kAtOnce); ++i) {
      const bool slow = i % kTimeoutEvery == 0;
      // A run past its limit is left running: it ends by itself shortly after.
      json args = slow ? json{{"cmd", "/bin/sleep"}, {"args", {"0.2"}}, {"timeoutMs", 5}}
                       : json{{"cmd", "/bin/echo"}, {"args", {"run", std::to_string(i)}}};
      batch.emplace_back(slow, invoke(app, "shell_exec", args));
    }
    for (auto& [slow, answer] : batch) {
      const auto a = answer.get();
      ASSERT_TRUE(a) << a.error();
      const json result = json::parse(*a);
      EXPECT_EQ(result["timed_out"], slow) << result;
      timed_out += slow;
    }
  }
  EXPECT_EQ(timed_out, (runs + kTimeoutEvery - 1) / kTimeoutEvery);
  soak.finish();
}

TEST(Soak, LinkRestartsDuringRegistration) {
  TempDir dir;
  const TestPki pki = make_test_pki(dir.path());
  setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  StandInService service(pki);  // silent: every session waits for its register reply
  FakeApp& app = kept_alive(new FakeApp());
  wsclient::Runtime& runtime = kept_alive(
      new wsclient::Runtime(service.url(), remote::handle_call, wsclient::Timings{.backoff_second = 1ms}));

  const int restarts = count(1000, 40);
  // The first session brings the link's thread up before the measure.
  run_sync(wsclient::restart(app, runtime, "tok"));
  ASSERT_TRUE(service.wait([](const ServiceEvent& e) { return e["ev"] == "text"; }));
  Soak soak("link restarts during registration", restarts);
  for (int i = 2; i <= restarts + 1; ++i) {
    run_sync(wsclient::restart(app, runtime, "tok"));
    ASSERT_TRUE(service.wait([i](const ServiceEvent& e) { return e["ev"] == "text" && e["conn"] == i; },
                             service.event_count() > 64 ? service.event_count() - 64 : 0))
        << "no register frame on connection " << i;
  }
  run_sync(wsclient::restart(app, runtime, std::nullopt));
  // Each aborted session closed its connection.
  EXPECT_TRUE(service.wait_all([&](const std::vector<ServiceEvent>& events) {
    std::size_t closed = 0;
    for (const auto& e : events) closed += e["ev"] == "closed";
    return closed == static_cast<std::size_t>(restarts + 1);
  }));
  soak.finish();
}

TEST(Soak, PageCommandsInFlight) {
  FakeApp app;
  app.mutable_states().manage(pty::PtyState{});
  TempDir dir;
  for (int i = 0; i < 20; ++i) std::fclose(std::fopen((dir / ("f" + std::to_string(i))).c_str(), "w"));
  const std::vector<std::pair<std::string, json>> kinds = {
      {"fs_stat", {{"path", dir.str()}}},   {"fs_list", {{"path", dir.str()}}},
      {"fs_exists", {{"path", dir.str()}}}, {"fs_read_text", {{"path", (dir / "f1").string()}}},
      {"shell_which", {{"name", "sh"}}},    {"process_self", json::object()},
      {"pty_list", json::object()},         {"fs_home", json::object()},
  };
  // One round first, so that the pools have come up before the measure.
  for (const auto& [name, args] : kinds) ASSERT_TRUE(invoke(app, name, args).get());

  const int commands = count(1000, 200);
  Soak soak("page commands in flight", commands);
  std::vector<std::future<host::Answer>> answers;
  for (int i = 0; i < commands; ++i) {
    const auto& [name, args] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    answers.push_back(invoke(app, name, args));
  }
  for (auto& a : answers) {
    const auto answer = a.get();
    EXPECT_TRUE(answer) << answer.error();
  }
  soak.finish();
}

}  // namespace
}  // namespace velmora::testing
