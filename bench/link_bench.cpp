// The runtime link at the transport's limit, each figure beside its reference in the same run:
// the link (velmora-link-host: the program's Runtime, call handler and tools in a process of their
// own) and a minimal one-thread client (velmora-floor-client) connect to the same stand-in
// service, which sends the calls and times them. CPU time and resident memory are the link host's
// own, read from /proc.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/harness.h"

extern char** environ;

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using testing::ServiceEvent;

constexpr std::size_t kMiB = 1024 * 1024;

// A program of the benchmark, steered over its standard input and read line by line.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env_extra) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The given variables replace the ones of the same name.
    std::vector<std::string> env = env_extra;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto named = [&](const std::string& x) {
        return x.substr(0, x.find('=')) == var.substr(0, var.find('='));
      };
      if (std::none_of(env_extra.begin(), env_extra.end(), named)) env.emplace_back(var);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
  }
  ~Child() {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool wait_line(const std::string& want) {
    char line[256];
    while (std::fgets(line, sizeof line, out_))
      if (std::string(line) == want + "\n") return true;
    return false;
  }

  // User and system time so far, in milliseconds.
  double cpu_ms() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stod(f);
      if (i == 15) {
        stime = std::stod(f);
        break;
      }
    }
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

std::string program(const char* name) { return (stdfs::path(VELMORA_BINARY_DIR) / "bench" / name).string(); }

struct Bench {
  Bench() {
    char pattern[] = "/tmp/velmora-link-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    pki = testing::make_test_pki(dir);
    stat_target = (dir / "target.txt").string();
    std::ofstream(stat_target) << "stat me";
    const std::string line = "Строка текста with ASCII and UTF-8: naïve café 日本語 — ok.\n";
    const auto text_of = [&](std::size_t size) {
      std::string t;
      while (t.size() + line.size() <= size) t += line;
      t.append(size - t.size(), 'x');
      return t;
    };
    text_1 = (dir / "text-1.txt").string();
    text_20 = (dir / "text-20.txt").string();
    std::ofstream(text_1, std::ios::binary) << text_of(kMiB);
    std::ofstream(text_20, std::ios::binary) << text_of(20 * kMiB);
    content_1 = text_of(kMiB);
    service.emplace(pki);
    service->registered("bench-owner");
  }
  ~Bench() {
    service.reset();
    stdfs::remove_all(dir);
  }

  // Starts a client of the service and answers its connection's number once it is registered.
  int connect(Child& child, const std::string& ready) {
    const std::size_t from = service->event_count();
    if (!child.wait_line(ready)) std::abort();
    auto open = service->wait([](const ServiceEvent& e) { return e["ev"] == "open"; }, from);
    if (!open) std::abort();
    return (*open)["conn"].get<int>();
  }

  std::unique_ptr<Child> floor() {
    return std::make_unique<Child>(std::vector<std::string>{program("velmora-floor-client"), "localhost",
                                                            std::to_string(service->port()), "bench-token"},
                                   std::vector<std::string>{"SSL_CERT_FILE=" + pki.ca.string()});
  }
  std::unique_ptr<Child> link(std::vector<std::string> env = {}, bool memory_setting = true) {
    env.push_back("SSL_CERT_FILE=" + pki.ca.string());
    std::vector<std::string> argv{program("velmora-link-host"), service->url(), "bench-token"};
    if (!memory_setting) argv.push_back("--without-memory-setting");
    return std::make_unique<Child>(argv, env);
  }

  // `count` calls, `inflight` at a time; the service's figures.
  json run(int conn, const std::string& method, json args, std::size_t count, std::size_t inflight) {
    const std::size_t from = service->event_count();
    service->command({{"cmd", "bench"},
                      {"conn", conn},
                      {"method", method},
                      {"args", std::move(args)},
                      {"count", count},
                      {"inflight", inflight}});
    auto done =
        service->wait([conn](const ServiceEvent& e) { return e["ev"] == "bench" && e["conn"] == conn; }, from,
                      std::chrono::minutes(10));
    if (!done || (*done)["errors"] != 0) {
      std::fprintf(stderr, "link_bench: %s failed\n", method.c_str());
      std::abort();
    }
    return *done;
  }
  json stats(int conn, std::size_t count, std::size_t inflight) {
    return run(conn, "fs_stat", {{"path", stat_target}}, count, inflight);
  }

  stdfs::path dir;
  testing::TestPki pki;
  std::string stat_target, text_1, text_20, content_1;
  std::optional<testing::StandInService> service;
};

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// CPU time of one `cat` of the file, its output read by this process through a pipe.
double cat_cpu_ms(const std::string& path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string cat = "/bin/cat", file = path;
  char* argv[] = {cat.data(), file.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<char> buffer(1 << 20);
  while (::read(out[0], buffer.data(), buffer.size()) > 0) {
  }
  ::close(out[0]);
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Peak resident memory of `child` while `work` runs.
template <class Work>
double peak_rss_mb(const Child& child, Work work) {
  std::atomic<bool> running{true};
  std::atomic<double> peak{child.rss_mb()};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), child.rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  running = false;
  sampler.join();
  return peak;
}

void transport_rows(Bench& b) {
  constexpr std::size_t kCalls = 200'000;
  std::vector<double> floor_rate, floor_cpu, link_rate, link_cpu;
  auto floor = b.floor();
  const int floor_conn = b.connect(*floor, "registered");
  auto link = b.link();
  const int link_conn = b.connect(*link, "connected");
  b.stats(floor_conn, 20'000, 64);
  b.stats(link_conn, 20'000, 64);
  // Alternating runs, so that a busy moment of the machine falls on both alike.
  for (int round = 0; round < 3; ++round) {
    double cpu = floor->cpu_ms();
    floor_rate.push_back(b.stats(floor_conn, kCalls, 64)["calls_per_s"].get<double>());
    floor_cpu.push_back((floor->cpu_ms() - cpu) * 1000 / kCalls);
    cpu = link->cpu_ms();
    link_rate.push_back(b.stats(link_conn, kCalls, 64)["calls_per_s"].get<double>());
    link_cpu.push_back((link->cpu_ms() - cpu) * 1000 / kCalls);
  }
  const double rate = median(link_rate), floor_median = median(floor_rate);
  std::printf(
      "64 fs_stat calls in flight: %.0f calls/s, %.1f us CPU per call (transport floor, one-thread client: "
      "%.0f "
      "calls/s, %.1f us per call; %.0f%% of it, aim at least 80%% and 65,000 calls/s; median of %zu runs)\n",
      rate, median(link_cpu), floor_median, median(floor_cpu), 100 * rate / floor_median, link_rate.size());

  b.stats(link_conn, 2'000, 1);
  b.stats(floor_conn, 2'000, 1);
  std::vector<double> medians, floor_medians;
  for (int round = 0; round < 3; ++round) {
    medians.push_back(b.stats(link_conn, 10'000, 1)["median_us"].get<double>());
    floor_medians.push_back(b.stats(floor_conn, 10'000, 1)["median_us"].get<double>());
  }
  std::printf(
      "sequential fs_stat: median %.1f us per round trip (transport floor: %.1f us; aim at most 50 us; "
      "median of %zu "
      "runs)\n",
      median(medians), median(floor_medians), medians.size());

  const double before = link->rss_mb();
  const double peak = peak_rss_mb(*link, [&] { b.stats(link_conn, 100'000, 1000); });
  std::printf(
      "1,000 fs_stat calls in flight: resident memory %.1f MB at most (%.1f MB before; aim under 50 MB)\n",
      peak, before);

  constexpr int kReads = 8;
  b.run(link_conn, "fs_read_text", {{"path", b.text_20}}, 2, 1);
  double cpu = link->cpu_ms();
  b.run(link_conn, "fs_read_text", {{"path", b.text_20}}, kReads, 1);
  const double read_ms = (link->cpu_ms() - cpu) / kReads;
  std::vector<double> cats;
  for (int i = 0; i < kReads; ++i) cats.push_back(cat_cpu_ms(b.text_20));
  const double cat_ms = median(cats);
  std::printf(
      "fs_read_text of 20 MiB over the link: %.1f ms CPU per call (cat of the file into a pipe: %.1f ms; "
      "%.1fx of it, aim at most 4x)\n",
      read_ms, cat_ms, read_ms / cat_ms);

  // A connected link with nothing to do should cost nothing: no thread looks for work on its own.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cpu = link->cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle, connected, after the work above: %.1f ms CPU in 5 s (aim: zero beyond the heartbeat)\n",
              link->cpu_ms() - cpu);
}

// Eight rounds of mixed agent work on a fresh link host; its resident memory after each.
void memory_rows(Bench& b, const char* name, std::vector<std::string> env, bool memory_setting) {
  auto link = b.link(std::move(env), memory_setting);
  const int conn = b.connect(*link, "connected");
  std::vector<double> rss;
  double rate = 0;
  for (int round = 0; round < 8; ++round) {
    rate = b.stats(conn, 20'000, 64)["calls_per_s"].get<double>();
    b.run(conn, "fs_read_text", {{"path", b.text_1}}, 32, 8);
    b.run(conn, "fs_read_text", {{"path", b.text_20}}, 4, 2);
    b.run(conn, "fs_write_text", {{"path", (b.dir / "written.txt").string()}, {"content", b.content_1}}, 32,
          8);
    b.run(conn, "shell_exec", {{"cmd", "/bin/echo"}, {"args", {"mixed"}}}, 16, 8);
    rss.push_back(link->rss_mb());
  }
  // What the setting costs in CPU where it matters most: a large answer in fresh memory.
  constexpr int kReads = 4;
  const double cpu = link->cpu_ms();
  b.run(conn, "fs_read_text", {{"path", b.text_20}}, kReads, 1);
  const double read_ms = (link->cpu_ms() - cpu) / kReads;
  std::printf("  %-34s", name);
  for (double r : rss) std::printf(" %5.0f", r);
  std::printf(
      "  | round 8 - round 1: %+5.1f MB | 64 stats in flight: %.0f calls/s | 20 MiB read: %.0f ms CPU\n",
      rss.back() - rss.front(), rate, read_ms);
}

}  // namespace
}  // namespace velmora

int main() {
  using namespace velmora;
  Bench b;
  std::printf("\n");
  transport_rows(b);
  std::printf(
      "resident memory (MB) after each of 8 rounds of mixed work (20,000 stats at 64 in flight, 32 reads of "
      "1 MiB, "
      "4 of 20 MiB, 32 writes of 1 MiB, 16 shell_exec; aim: round 8 within 25 MB of round 1):\n");
  const std::string mimalloc = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2";
  const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  memory_rows(b, "the program's setting (built in)", {}, true);
  memory_rows(b, "glibc defaults", {}, false);
  memory_rows(b, "glibc, MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX=1"}, false);
  if (stdfs::exists(mimalloc)) memory_rows(b, "mimalloc (LD_PRELOAD)", {"LD_PRELOAD=" + mimalloc}, false);
  if (stdfs::exists(jemalloc)) memory_rows(b, "jemalloc (LD_PRELOAD)", {"LD_PRELOAD=" + jemalloc}, false);
  return 0;
}
