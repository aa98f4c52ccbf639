// The desktop program's start-up with the host's test page and a few test commands in front of
// the command registry. Reports from the page go to standard output, one line each; standard
// input takes "emit <event> <payload json>" and "exit <code>" lines.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "app/setup.h"
#include "commands/page/registry.h"
#include "commands/pty/pty_commands.h"
#include "context/assets.h"
#include "util/tasks.h"

namespace velmora::context {
// Supplies the AssetTable that main passes to app::run_with.
AssetTable host_test_assets();
}

namespace {

using namespace velmora;
using json = nlohmann::json;

// Serialises print_line across the stdin thread, workers and command handlers, so lines never
// interleave mid-line. Each line is flushed at once, so a test reading the pipe sees it
// immediately.
std::mutex out_mutex;
void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Set by the first command call. read_stdin spins on it because input can arrive before the page
// has invoked anything.
std::atomic<host::AppHandle*> the_app{nullptr};

// Runs on a detached thread and ignores any line that is neither "exit N" nor "emit <event>
// <payload>".
void read_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("exit ")) {
      while (!the_app.load()) std::this_thread::yield();
      the_app.load()->exit(std::stoi(line.substr(5)));
      continue;
    }
    if (!line.starts_with("emit ")) continue;
    // The event name is the text between "emit " and the next space, and the rest is passed
    // verbatim as the payload. For example, "emit a:b {\"x\":1}" emits "a:b" with {"x":1}. A line
    // with no second space is dropped.
    const auto space = line.find(' ', 5);
    if (space == std::string::npos) continue;
    while (!the_app.load()) std::this_thread::yield();
    (void)the_app.load()->emit(line.substr(5, space - 5), line.substr(space + 1));
  }
}

// Returns a static null json when the arguments are not an object or lack the key. std::get throws
// if the args variant holds its other alternative.
const json& arg(const host::Invocation& invocation, const char* key) {
  static const json null;
  const auto& args = std::get<json>(invocation.args);
  if (!args.is_object() || !args.contains(key)) return null;
  return args.at(key);
}

// When the timed calls arrived: one sequential call's round trip is the gap to the next one.
std::mutex arrivals_mutex;
std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;

// Arrivals 0 to 100 are treated as warm-up, and gaps start after arrival 100. With 301 arrivals
// there are 200 gaps, the median is gaps[100] and p90 is gaps[180]. The clear starts the next
// measurement afresh, and fewer than 102 arrivals give "null".
std::string round_trips(const std::string& command) {
  std::vector<double> gaps;
  {
    std::lock_guard lock(arrivals_mutex);
    auto& times = arrivals[command];
    for (std::size_t i = 101; i < times.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    times.clear();
  }
  if (gaps.empty()) return "null";
  std::sort(gaps.begin(), gaps.end());
  return json{
      {"calls", gaps.size()}, {"median_ms", gaps[gaps.size() / 2]}, {"p90_ms", gaps[gaps.size() * 9 / 10]}}
      .dump();
}

// Every invocation passes through here. Names handled below return true, and anything else goes to
// page::handle_invoke, whose result is returned.
bool test_commands(host::Invocation& invocation, host::AppHandle& app) {
  the_app.store(&app);
  const std::string& name = invocation.name;
  // The arrival is stamped before dispatch, so fs_home, which falls through to the registry, is
  // timed as well.
  if (name == "test_echo" || name == "fs_home") {
    std::lock_guard lock(arrivals_mutex);
    arrivals[name].push_back(std::chrono::steady_clock::now());
  }
  if (name == "test_round_trips") {
    invocation.responder.resolve(round_trips(arg(invocation, "cmd").get<std::string>()));
  } else if (name == "test_scenario") {
    const char* scenario = std::getenv("VELMORA_TEST_SCENARIO");
    invocation.responder.resolve(json(scenario ? scenario : "idle").dump());
  } else if (name == "test_report") {
    print_line("report " + std::get<json>(invocation.args).dump());
    invocation.responder.resolve("null");
  } else if (name == "test_echo") {
    invocation.responder.resolve(arg(invocation, "value").dump());
  } else if (name == "test_raw") {
    invocation.responder.resolve(arg(invocation, "text").get<std::string>());
  } else if (name == "test_fail") {
    invocation.responder.reject(arg(invocation, "text").get<std::string>());
  } else if (name == "test_large") {
    const auto bytes = arg(invocation, "bytes").get<std::size_t>();
    std::string text(bytes, 'x');
    // A letter every 1000 bytes, cycling a to z, lets the page detect a truncated or shifted
    // answer. For example, byte 27000 is 'b'.
    for (std::size_t i = 0; i < bytes; i += 1000) text[i] = static_cast<char>('a' + (i / 1000) % 26);
    invocation.responder.resolve(json(text).dump());
  } else if (name == "test_emit") {
    // Emitted from a worker, the answer after the last event.
    util::spawn([](std::string event, std::uint64_t count, host::Responder responder,
                   host::AppHandle& app) -> asio::awaitable<void> {
      // Payloads carry seq 0 to count-1, so the page can check both order and count.
      for (std::uint64_t i = 0; i < count; ++i) (void)app.emit(event, json{{"seq", i}}.dump());
      responder.resolve(std::to_string(count));
      co_return;
    }(arg(invocation, "event").get<std::string>(), arg(invocation, "count").get<std::uint64_t>(),
                                         std::move(invocation.responder), app));
  } else if (name == "test_flood") {
    // Terminal-like output at the pace the page takes it, in the events a terminal session sends
    // while the page is behind.
    const auto total = arg(invocation, "bytes").get<std::size_t>();
    // `held` counts payload bytes emitted but not yet taken by the page. No new event is sent
    // while it has reached held_bytes, so at most one payload beyond the cap is outstanding.
    std::thread([&app, total, responder = std::move(invocation.responder)]() mutable {
      const auto [event_bytes, held_bytes] = pty::OutputBounds{};
      std::string chunk;
      while (chunk.size() < event_bytes) chunk += "\x1b[32m" + std::string(90, 'x') + "\x1b[0m\r\n";
      // Cut to exactly event_bytes, so a chunk may end inside an escape sequence or a line.
      chunk.resize(event_bytes);
      const std::string payload = pty::PtyDataPayload{"flood", chunk}.json();
      std::mutex mutex;
      std::condition_variable cv;
      std::size_t held = 0;
      // `sent` advances by whole chunks, so the total rounds up. A total of 10 with 4-byte chunks
      // sends 3 chunks.
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return held < held_bytes; });
          held += payload.size();
        }
        (void)app.emit_tracked("test:flood", payload, [&, n = payload.size()] {
          std::lock_guard lock(mutex);
          held -= n;
          cv.notify_all();
        });
      }
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return held == 0; });
      responder.resolve("null");
    }).detach();
  } else if (name == "test_emit_tracked") {
    // Says when the page has taken the event.
    const int seq = arg(invocation, "seq").get<int>();
    (void)app.emit_tracked("test:tracked", json{{"seq", seq}, {"hold", arg(invocation, "hold")}}.dump(),
                           [seq] { print_line("taken " + std::to_string(seq)); });
    // The call answers at once. The "taken N" line comes later, when the page takes the event.
    invocation.responder.resolve("null");
  } else if (name == "test_hold") {
    // Work in flight that never ends: an open call and a busy blocking thread.
    static std::vector<host::Responder> held;
    // The responders are kept and never resolved, so each call stays open. Together with the
    // blocking task that never returns, this gives the quit test work that cannot finish.
    // "holding" tells the test it is in place.
    held.push_back(std::move(invocation.responder));
    util::submit_blocking([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    print_line("holding");
  } else if (name == "test_exit") {
    const int code = arg(invocation, "code").get<int>();
    // The answer is sent before exit is requested, and exit is called from a separate thread
    // rather than inside this handler.
    invocation.responder.resolve("null");
    std::thread([&app, code] { app.exit(code); }).detach();
  } else {
    return page::handle_invoke(invocation, app);
  }
  return true;
}

void observed_shortcut(host::AppHandle& app, const host::Shortcut& shortcut, host::ShortcutState state) {
  // The report is printed before the app's own handling, so the tests count every press and
  // release.
  print_line(state == host::ShortcutState::Pressed ? "shortcut pressed" : "shortcut released");
  app::handle_global_shortcut(app, shortcut, state);
}

}  // namespace

int main() {
  const auto started = std::chrono::system_clock::now().time_since_epoch();
  // Printed first, as milliseconds since the epoch, so a test can measure start-up time.
  print_line("started " + std::to_string(std::chrono::duration<double, std::milli>(started).count()));
  std::thread(read_stdin).detach();
  app::run_with(app::RunOptions{context::host_test_assets(), test_commands, observed_shortcut});
}
