// Output throughput of a terminal session: `cat` of a large file through a session into a sink
// that only counts, beside reading the same kind of terminal in a bare loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "commands/pty/pty_commands.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 100 * 1000 * 1000;

struct Fixture {
  fs::path dir, data, script;
  Fixture() {
    dir = fs::temp_directory_path() / ("velmora-pty-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    data = dir / "data.txt";
    std::string line(99, 'x');
    line += '\n';
    std::ofstream out(data, std::ios::binary);
    for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
    script = dir / "cat-data";
    std::ofstream(script) << "#!/bin/sh\nexec cat " << data.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The bare rate: one blocking read after another on the controlling side, nothing done with it.
// Returns the number of reads.
double bare_reads(const Fixture& f) {
  std::vector<char> buffer(pty::PTY_READ_CHUNK);
  double reads = 0;
  int master = -1, tty = -1;
  winsize size{24, 80, 0, 0};
  if (openpty(&master, &tty, nullptr, nullptr, &size) < 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(tty, TIOCSCTTY, 0);
    dup2(tty, 0), dup2(tty, 1), dup2(tty, 2);
    close(master), close(tty);
    execl(f.script.c_str(), f.script.c_str(), nullptr);
    _exit(127);
  }
  close(tty);
  while (read(master, buffer.data(), buffer.size()) > 0) ++reads;
  close(master);
  waitpid(pid, nullptr, 0);
  return reads;
}

// Counts the payloads it is given and tells when the session has ended.
class CountingSink : public util::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == "pty:exit") {
      ended_ = true;
      cv_.notify_all();
    } else {
      ++events_;
      bytes_ += payload.size();
    }
    return {};
  }
  void wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    ended_ = false;
  }
  std::size_t events() const { return events_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::size_t events_ = 0, bytes_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bare reads and a session take turns, so that both see the same load of the machine.
void BM_SessionBesideBareReads(benchmark::State& state) {
  const auto& f = fixture();
  pty::PtyState sessions;
  CountingSink sink;
  double bare_seconds = 0, session_seconds = 0, reads = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    reads += bare_reads(f);
    bare_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto opened =
        pty::pty_spawn(sessions, sink, {"bench", f.script.string(), std::nullopt, std::nullopt, 80, 24});
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    sink.wait_end();
    session_seconds += seconds_since(start);
    (void)pty::pty_kill(sessions, "bench");
  }
  const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["session_MB/s"] = mb / session_seconds;
  state.counters["bare_MB/s"] = mb / bare_seconds;
  state.counters["session_%"] = 100.0 * bare_seconds / session_seconds;
  state.counters["session_read_B"] = mb * 1e6 / static_cast<double>(sink.events());
  state.counters["bare_read_B"] = mb * 1e6 / reads;
}

BENCHMARK(BM_SessionBesideBareReads)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
