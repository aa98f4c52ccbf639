// Remote calls over a loopback TLS WebSocket: the stand-in service sends "call" frames to the link
// in this process and times each round trip until its "result" frame arrives.

#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/remote/methods.h"
#include "service/harness.h"
#include "util/event_sink.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace velmora {
namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;

// Records only whether the link has registered.
class BenchEvents : public util::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string payload) override {
    if (payload.find(R"("state":"connected")") != std::string::npos) {
      std::lock_guard lock(mutex_);
      connected_ = true;
      cv_.notify_all();
    }
    return {};
  }
  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return connected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
};

std::size_t rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

struct Link {
  Link() {
    char pattern[] = "/tmp/velmora-remote-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    pki = testing::make_test_pki(dir);
    setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
    target = (dir / "target.txt").string();
    std::ofstream(target) << "stat me";
    service.emplace(pki);
    service->registered("bench-owner");
    runtime.emplace(service->url(), remote::handle_call);
    auto started = asio::co_spawn(util::worker_executor(), wsclient::restart(events, *runtime, "bench-token"),
                                  asio::use_future);
    started.get();
    if (!events.wait_connected()) std::abort();
  }
  ~Link() { stdfs::remove_all(dir); }

  // Runs `count` fs_stat calls with `inflight` outstanding at a time; the service's figures.
  json run(std::size_t count, std::size_t inflight) {
    const std::size_t from = service->event_count();
    service->command({{"cmd", "bench"},
                      {"conn", 1},
                      {"method", "fs_stat"},
                      {"args", {{"path", target}}},
                      {"count", count},
                      {"inflight", inflight}});
    auto done = service->wait([](const testing::ServiceEvent& e) { return e["ev"] == "bench"; }, from,
                              std::chrono::minutes(5));
    if (!done || (*done)["errors"] != 0) std::abort();
    return *done;
  }

  stdfs::path dir;
  testing::TestPki pki;
  std::string target;
  std::optional<testing::StandInService> service;
  BenchEvents events;
  std::optional<wsclient::Runtime> runtime;
};

Link& link() {
  static Link* l = new Link();
  return *l;
}

void report(benchmark::State& state, const json& r) {
  state.SetIterationTime(r["seconds"].get<double>());
  state.counters["calls"] = r["count"].get<double>();
  state.counters["calls_per_s"] = r["calls_per_s"].get<double>();
  state.counters["median_us"] = r["median_us"].get<double>();
  state.counters["p99_us"] = r["p99_us"].get<double>();
}

void BM_FsStatSequential(benchmark::State& state) {
  auto& l = link();
  l.run(2000, 1);  // warm-up
  for (auto _ : state) report(state, l.run(20000, 1));
}

void BM_FsStat64InFlight(benchmark::State& state) {
  auto& l = link();
  for (auto _ : state) report(state, l.run(200000, 64));
}

// The process's resident memory while the service keeps 1,000 calls outstanding.
void BM_Memory1000InFlight(benchmark::State& state) {
  auto& l = link();
  const std::size_t before = rss_kb();
  std::atomic<bool> running{true};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (running) {
      const std::size_t now = rss_kb();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) report(state, l.run(100000, 1000));
  running = false;
  sampler.join();
  state.counters["rss_before_mb"] = before / 1024.0;
  state.counters["rss_peak_mb"] = peak / 1024.0;
}

BENCHMARK(BM_FsStatSequential)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsStat64InFlight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory1000InFlight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
