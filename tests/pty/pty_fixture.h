#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "commands/page/registry.h"
#include "commands/pty/pty_state.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace velmora::testing {

// True when this process has no child at all, neither running nor waiting to be reaped.
inline bool no_children() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// True once `pid` has ended (it may wait to be reaped by its parent).
inline bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// An executable shell script in `dir`.
inline std::filesystem::path write_script(const TempDir& dir, const std::string& name,
                                          const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A page that drives terminal sessions through the command registry and sees their events.
class PtyTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  explicit PtyTest(pty::OutputBounds bounds = {}) { app.mutable_states().manage(pty::PtyState{bounds}); }

  // Ends every session and waits for each started one to report its end, so that no reader
  // outlives the application it emits to.
  ~PtyTest() override {
    app.release_receipts();
    for (const auto& id : json::parse(call("pty_list", json::object()).value()))
      call("pty_kill", {{"id", id}});
    EXPECT_TRUE(app.wait_for([&](const auto& events) { return count_named(events, "pty:exit") >= started; }));
  }

  // An answer as the page would show it: the JSON text, or "error: " and the error text.
  static std::string text(const host::Answer& a) { return a ? *a : "error: " + a.error(); }

  host::Answer call(std::string name, json args) {
    std::promise<host::Answer> answer;
    auto future = answer.get_future();
    // As the page sends them: parsed from text.
    host::Invocation invocation{std::move(name), json::parse(args.dump()),
                                host::Responder([&](host::Answer a) { answer.set_value(std::move(a)); }),
                                "main"};
    const bool spawn = invocation.name == "pty_spawn";
    EXPECT_TRUE(page::handle_invoke(invocation, app));
    host::Answer result = future.get();
    if (spawn && result) ++started;
    return result;
  }

  // Issues a call without waiting for its answer.
  std::future<host::Answer> invoke(std::string name, json args) {
    auto answer = std::make_shared<std::promise<host::Answer>>();
    auto future = answer->get_future();
    host::Invocation invocation{
        std::move(name), json::parse(args.dump()),
        host::Responder([answer](host::Answer a) { answer->set_value(std::move(a)); }), "main"};
    EXPECT_TRUE(page::handle_invoke(invocation, app));
    return future;
  }

  // The answer of an issued call as text, or "no answer" when it has not come within a while.
  static std::string answer_within(std::future<host::Answer>& answer,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (answer.wait_for(timeout) != std::future_status::ready) return "no answer";
    return text(answer.get());
  }
  static bool answered(std::future<host::Answer>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Opens a session of 24 × 80 running /bin/sh, unless the extra arguments say otherwise.
  host::Answer spawn(const std::string& id, json extra = json::object()) {
    json args = {{"id", id}, {"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}};
    args.update(extra);
    return call("pty_spawn", args);
  }

  host::Answer write(const std::string& id, const std::string& data) {
    return call("pty_write", {{"id", id}, {"data", data}});
  }

  static std::string output_of(const std::vector<Event>& events, const std::string& id) {
    std::string out;
    for (const auto& e : events) {
      if (e.name != "pty:data") continue;
      auto payload = json::parse(e.payload);
      if (payload["id"] == id) out += payload["chunk"].get<std::string>();
    }
    return out;
  }

  static std::vector<std::string> exits_of(const std::vector<Event>& events, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == "pty:exit" && json::parse(e.payload)["id"] == id) out.push_back(e.payload);
    return out;
  }

  static std::size_t count_named(const std::vector<Event>& events, std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }

  bool wait_output(const std::string& id, const std::string& needle) {
    const bool seen = app.wait_for(
        [&](const auto& events) { return output_of(events, id).find(needle) != std::string::npos; });
    if (!seen)
      ADD_FAILURE() << "no `" << needle << "` in the output of `" << id
                    << "`: " << output_of(app.events(), id);
    return seen;
  }

  // The payload of the session's first "pty:exit", or empty when none came.
  std::string wait_exit(const std::string& id) {
    if (!app.wait_for([&](const auto& events) { return !exits_of(events, id).empty(); })) return {};
    return exits_of(app.events(), id).front();
  }

  FakeApp app;
  std::size_t started = 0;
};

}  // namespace velmora::testing
