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
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_work.h"

extern char** environ;

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using bench::median;
using testing::ServiceEvent;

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

  // User and system time so far, in milliseconds, to the nanosecond.
  double cpu_ms() const {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0) std::abort();
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  // Each thread's time on a processor so far, in milliseconds, by thread id.
  std::map<int, double> thread_cpu_ms() const {
    std::map<int, double> out;
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream schedstat(task.path() / "schedstat");
      double ns = 0;
      if (schedstat >> ns) out[std::stoi(task.path().filename().string())] = ns / 1e6;
    }
    return out;
  }

  // Minor page faults so far: each first touch of fresh memory costs a fault and a zeroed page.
  double page_faults() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends in the last ')': from the state (field 3) to
    // minflt (field 10).
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10; ++i) rest >> field;
    return std::stod(field);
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
  Bench() : pki(testing::make_test_pki(files.dir)) {
    service.emplace(pki);
    service->registered("bench-owner");
  }
  ~Bench() { service.reset(); }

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
    // Another build's link host, for figures before and after a change in one time window.
    const char* other = std::getenv("VELMORA_LINK_HOST");
    std::vector<std::string> argv{other ? other : program("velmora-link-host"), service->url(),
                                  "bench-token"};
    if (!memory_setting) argv.push_back("--without-memory-setting");
    return std::make_unique<Child>(argv, env);
  }

  json run(int conn, const std::string& method, json args, std::size_t count, std::size_t inflight) {
    return bench::run_calls(*service, conn, method, std::move(args), count, inflight);
  }
  json stats(int conn, std::size_t count, std::size_t inflight) {
    return run(conn, "fs_stat", {{"path", files.stat_target}}, count, inflight);
  }

  bench::WorkFiles files;
  testing::TestPki pki;
  std::optional<testing::StandInService> service;
};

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

// A machine whose every core is taken by a program that never waits: one spinning child process
// per core, from construction to destruction.
class BusyMachine {
 public:
  BusyMachine() {
    const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile std::uint64_t n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The link and the one-thread floor client, both connected and warmed up.
struct Pair {
  explicit Pair(Bench& b) : floor(b.floor()), floor_conn(b.connect(*floor, "registered")) {
    link = b.link();
    link_conn = b.connect(*link, "connected");
    b.stats(floor_conn, 20'000, 64);
    b.stats(link_conn, 20'000, 64);
  }
  std::unique_ptr<Child> floor;
  int floor_conn;
  std::unique_ptr<Child> link;
  int link_conn = 0;
};

// One figure of the service's for the link and the floor: `rounds` alternated runs of `count` stats
// each, `inflight` at a time.
struct Alternated {
  std::vector<double> link, floor;
};
Alternated alternate(Bench& b, Pair& p, const char* figure, int rounds, std::size_t count,
                     std::size_t inflight) {
  Alternated out;
  for (int round = 0; round < rounds; ++round) {
    out.link.push_back(b.stats(p.link_conn, count, inflight)[figure].get<double>());
    out.floor.push_back(b.stats(p.floor_conn, count, inflight)[figure].get<double>());
  }
  return out;
}

// The most time any one thread spent on a processor between the readings `before` and `after`.
double busiest_thread_ms(const std::map<int, double>& before, const std::map<int, double>& after) {
  double most = 0;
  for (const auto& [tid, ms] : after) {
    const auto then = before.find(tid);
    most = std::max(most, ms - (then == before.end() ? 0.0 : then->second));
  }
  return most;
}

void stat_rows(Bench& b, Pair& p) {
  constexpr std::size_t kCalls = 200'000;
  std::vector<double> floor_rate, floor_cpu, link_rate, link_cpu, link_busiest, link_others;
  // Alternating runs, so that a busy moment of the machine falls on both alike.
  for (int round = 0; round < 3; ++round) {
    double cpu = p.floor->cpu_ms();
    floor_rate.push_back(b.stats(p.floor_conn, kCalls, 64)["calls_per_s"].get<double>());
    floor_cpu.push_back((p.floor->cpu_ms() - cpu) * 1000 / kCalls);
    cpu = p.link->cpu_ms();
    const auto threads = p.link->thread_cpu_ms();
    link_rate.push_back(b.stats(p.link_conn, kCalls, 64)["calls_per_s"].get<double>());
    link_cpu.push_back((p.link->cpu_ms() - cpu) * 1000 / kCalls);
    link_busiest.push_back(busiest_thread_ms(threads, p.link->thread_cpu_ms()) * 1000 / kCalls);
    link_others.push_back(link_cpu.back() - link_busiest.back());
  }
  const double rate = median(link_rate), floor_median = median(floor_rate);
  std::printf(
      "64 fs_stat calls in flight: %.0f calls/s, %.1f us CPU per call (transport floor, one-thread client: "
      "%.0f calls/s, %.1f us per call); calls/s %.0f%% of the floor's (aim at least 80%%), CPU per call "
      "%.2fx the floor's (aim at most 1.3x); median of %zu alternated runs\n",
      rate, median(link_cpu), floor_median, median(floor_cpu), 100 * rate / floor_median,
      median(link_cpu) / median(floor_cpu), link_rate.size());
  // The link's own thread does what the floor's one thread does for a call, all but the status
  // itself; the blocking pool does the status, and the hand-over costs both sides. The busiest
  // thread is the link's own, or a pool thread that watches for its next job about as long.
  std::printf(
      "  of which on the link's busiest thread: %.1f us per call (%.2fx the floor's whole call), on its "
      "other threads: %.1f us\n",
      median(link_busiest), median(link_busiest) / median(floor_cpu), median(link_others));

  b.stats(p.link_conn, 2'000, 1);
  b.stats(p.floor_conn, 2'000, 1);
  const Alternated sequential = alternate(b, p, "median_us", 3, 10'000, 1);
  std::printf(
      "sequential fs_stat: median %.1f us per round trip (transport floor: %.1f us; aim at most 50 us; "
      "median of %zu runs)\n",
      median(sequential.link), median(sequential.floor), sequential.link.size());
}

// Latency when every core is wanted by someone else as well: each hop between threads waits for the
// scheduler, which the one-thread floor never asks.
void busy_rows(Bench& b, Pair& p) {
  std::size_t spinners = 0;
  Alternated p99;
  {
    BusyMachine busy;
    spinners = busy.size();
    p99 = alternate(b, p, "p99_us", 5, 20'000, 64);
  }
  std::printf(
      "64 fs_stat calls in flight on a busy machine (%zu spinning processes): p99 %.2f ms (transport floor: "
      "%.2f ms; %.1fx of it, aim at most 2x; median of %zu alternated runs)\n",
      spinners, median(p99.link) / 1000, median(p99.floor) / 1000, median(p99.link) / median(p99.floor),
      p99.link.size());
}

void memory_in_flight_row(Bench& b, Pair& p) {
  const double before = p.link->rss_mb();
  const double peak = peak_rss_mb(*p.link, [&] { b.stats(p.link_conn, 100'000, 1000); });
  std::printf(
      "1,000 fs_stat calls in flight: resident memory %.1f MB at most (%.1f MB before; aim under 50 MB)\n",
      peak, before);
}

void read_row(Bench& b, Pair& p) {
  constexpr int kRounds = 8;
  b.run(p.link_conn, "fs_read_text", {{"path", b.files.text_20}}, 2, 1);
  std::vector<double> reads, cats, faults;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu = p.link->cpu_ms();
    const double faulted = p.link->page_faults();
    b.run(p.link_conn, "fs_read_text", {{"path", b.files.text_20}}, 1, 1);
    reads.push_back(p.link->cpu_ms() - cpu);
    faults.push_back(p.link->page_faults() - faulted);
    cats.push_back(cat_cpu_ms(b.files.text_20));
  }
  std::printf(
      "fs_read_text of 20 MiB over the link: %.1f ms CPU per call (cat of the file into a pipe: %.1f ms; "
      "%.2fx of it, aim at most 2x; median of %d alternated runs); %.0f page faults per call\n",
      median(reads), median(cats), median(reads) / median(cats), kRounds, median(faults));
}

// Wall time of opening, writing and closing `path` with `bytes`, as the service side would.
double plain_write_us(const std::string& path, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void write_row(Bench& b, Pair& p) {
  constexpr int kRounds = 5, kCalls = 10;
  const std::string path = b.files.written;
  const json args = {{"path", path}, {"content", b.files.content_1}};
  b.run(p.link_conn, "fs_write_text", args, 4, 1);
  std::vector<double> calls, sends, writes, cpu, faults;
  for (int round = 0; round < kRounds; ++round) {
    const double before = p.link->cpu_ms();
    const double faulted = p.link->page_faults();
    const json run = b.run(p.link_conn, "fs_write_text", args, kCalls, 1);
    calls.push_back(run["median_us"].get<double>());
    sends.push_back(run["write_median_us"].get<double>());
    cpu.push_back((p.link->cpu_ms() - before) * 1000 / kCalls);
    faults.push_back((p.link->page_faults() - faulted) / kCalls);
    std::vector<double> plain;
    for (int i = 0; i < kCalls; ++i) plain.push_back(plain_write_us(path, b.files.content_1));
    writes.push_back(median(plain));
  }
  std::printf(
      "fs_write_text of 1 MiB: %.0f us from call to result (a plain write of the same bytes by the service "
      "side: %.0f us; %.2fx of it, aim at most 2x; median of %d alternated runs of %d), of which the "
      "service's own sending of the call: %.0f us; the link's CPU: %.0f us and %.0f page faults per call\n",
      median(calls), median(writes), median(calls) / median(writes), kRounds, kCalls, median(sends),
      median(cpu), median(faults));
}

void idle_row(Pair& p) {
  // A connected link with nothing to do should cost nothing: no thread looks for work on its own.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = p.link->cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle, connected, after the work above: %.1f ms CPU in 5 s (aim: zero beyond the heartbeat)\n",
              p.link->cpu_ms() - cpu);
}

// Eight rounds of mixed agent work on a fresh link host; its resident memory after each.
void memory_rows(Bench& b, const char* name, std::vector<std::string> env, bool memory_setting) {
  auto link = b.link(std::move(env), memory_setting);
  const int conn = b.connect(*link, "connected");
  std::vector<double> rss;
  double rate = 0;
  for (int round = 0; round < 8; ++round) {
    rate = bench::mixed_round(*b.service, conn, b.files)["calls_per_s"].get<double>();
    rss.push_back(link->rss_mb());
  }
  // What the setting costs in CPU where it matters most: a large answer in fresh memory.
  constexpr int kReads = 4;
  const double cpu = link->cpu_ms();
  b.run(conn, "fs_read_text", {{"path", b.files.text_20}}, kReads, 1);
  const double read_ms = (link->cpu_ms() - cpu) / kReads;
  std::printf("  %-34s", name);
  for (double r : rss) std::printf(" %5.0f", r);
  std::printf(
      "  | round 8 - round 1: %+5.1f MB | 64 stats in flight: %.0f calls/s | 20 MiB read: %.0f ms CPU\n",
      rss.back() - rss.front(), rate, read_ms);
}

void allocator_rows(Bench& b) {
  std::printf(
      "the link host's resident memory (MB) after each of 8 rounds of mixed work (%s; aim: round 8 within "
      "25 MB of round 1):\n",
      bench::kMixedRound);
  const std::string mimalloc = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2";
  const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  memory_rows(b, "the program's setting (built in)", {}, true);
  memory_rows(b, "glibc defaults", {}, false);
  memory_rows(b, "glibc, MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX=1"}, false);
  if (stdfs::exists(mimalloc)) memory_rows(b, "mimalloc (LD_PRELOAD)", {"LD_PRELOAD=" + mimalloc}, false);
  if (stdfs::exists(jemalloc)) memory_rows(b, "jemalloc (LD_PRELOAD)", {"LD_PRELOAD=" + jemalloc}, false);
}

}  // namespace
}  // namespace velmora

// usage: [VELMORA_LINK_HOST=program] link_bench [SECTION…]
// Runs the sections in the order given, a section named twice twice (for a profile); all of them once
// by default: stat busy memory read write idle allocators.
int main(int argc, char** argv) {
  using namespace velmora;
  // Options meant for the other benchmark programs (make bench passes them to all) are not sections.
  std::vector<std::string> sections;
  for (int i = 1; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--")) sections.emplace_back(argv[i]);
  if (sections.empty()) sections = {"stat", "busy", "memory", "read", "write", "idle", "allocators"};
  Bench b;
  std::printf("\n");
  std::optional<Pair> p;
  for (const std::string& section : sections) {
    if (section == "allocators") {
      allocator_rows(b);
      continue;
    }
    if (!p) p.emplace(b);
    if (section == "stat")
      stat_rows(b, *p);
    else if (section == "busy")
      busy_rows(b, *p);
    else if (section == "memory")
      memory_in_flight_row(b, *p);
    else if (section == "read")
      read_row(b, *p);
    else if (section == "write")
      write_row(b, *p);
    else if (section == "idle")
      idle_row(*p);
    else
      std::fprintf(stderr, "link_bench: no section %s\n", section.c_str());
  }
  return 0;
}
