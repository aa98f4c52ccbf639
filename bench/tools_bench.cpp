// The local tools against what the same work costs without them, measured in the same run.

#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "commands/fs/file_tools.h"
#include "commands/page/registry.h"
#include "platform/process_table.h"
#include "util/asio.h"
#include "util/utf8.h"

extern char** environ;

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 10'000;
constexpr std::size_t kBigFile = 20'000'000;

class NullApp : public host::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::optional<std::filesystem::path> config_dir() const override { return std::nullopt; }
  std::shared_ptr<host::Window> get_window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  const host::StateMap& states() const override { return states_; }

 private:
  host::StateMap states_;
};

std::string make_temp_dir() {
  std::string pattern = (stdfs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

struct Fixture {
  std::string dir = make_temp_dir();
  std::string listing = dir + "/listing";
  std::string bytes = dir + "/bytes.bin";
  std::string text = dir + "/text.txt";

  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  Fixture() {
    stdfs::create_directory(listing);
    char name[32];
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::snprintf(name, sizeof name, "/File_%05zu.txt", i);
      std::ofstream(listing + name) << "x";
    }
    std::mt19937 rng(1);
    std::string data(kBigFile, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(bytes, std::ios::binary) << data;
    const std::string line = "Строка текста with ASCII and UTF-8: naïve café 日本語 — ok.\n";
    std::string t;
    while (t.size() + line.size() <= kBigFile) t += line;
    std::ofstream(text, std::ios::binary) << t;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Milliseconds per call of each figure, filled in as the benchmarks run.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

template <class F>
void measure(benchmark::State& state, const std::string& figure, F call) {
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    call();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  figures()[figure] = total * 1000 / static_cast<double>(state.iterations());
}

template <class T>
T wait(asio::awaitable<T> task) {
  return asio::co_spawn(util::worker_executor(), std::move(task), asio::use_future).get();
}

host::Answer call(std::string_view name, const json& args) {
  NullApp app;
  const host::Payload payload = args;
  const page::Args decoded(name, payload);
  auto answer = wait(page::find_command(name)->task(decoded, app));
  if (!answer)
    std::fprintf(stderr, "%.*s failed: %s\n", int(name.size()), name.data(), answer.error().c_str());
  return answer;
}

// Runs a program with its output on the null device and waits for it.
void run_program(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

void BM_FsList(benchmark::State& state) {
  const json args = {{"path", fixture().listing}};
  measure(state, "fs_list", [&] { benchmark::DoNotOptimize(call("fs_list", args)); });
}

void BM_LsFl(benchmark::State& state) {
  measure(state, "ls", [&] { run_program({"ls", "-f", "-l", fixture().listing}); });
}

void BM_ReadBytesDirect(benchmark::State& state) {
  const json args = {{"path", fixture().bytes}};
  measure(state, "bytes_direct", [&] { benchmark::DoNotOptimize(call("fs_read_bytes", args)); });
}

void BM_ReadBytesGeneric(benchmark::State& state) {
  measure(state, "bytes_generic", [&] {
    auto bytes = wait(fs::fs_read_bytes(fixture().bytes));
    benchmark::DoNotOptimize(fs::byte_array_value(*bytes).dump());
  });
}

void BM_ReadText(benchmark::State& state) {
  measure(state, "read_text", [&] { benchmark::DoNotOptimize(wait(fs::fs_read_text(fixture().text))); });
}

void BM_PlainReadValidate(benchmark::State& state) {
  measure(state, "plain_read", [&] {
    const int fd = ::open(fixture().text.c_str(), O_RDONLY | O_CLOEXEC);
    std::string data(static_cast<std::size_t>(stdfs::file_size(fixture().text)), '\0');
    std::size_t n = 0;
    while (n < data.size()) {
      const ssize_t r = ::read(fd, data.data() + n, data.size() - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    ::close(fd);
    benchmark::DoNotOptimize(util::is_valid_utf8(data));
  });
}

void BM_ProcessList(benchmark::State& state) {
  measure(state, "process_list", [&] { benchmark::DoNotOptimize(call("process_list", json::object())); });
}

void BM_ShellExecTrue(benchmark::State& state) {
  const json args = {{"cmd", "/bin/true"}, {"args", json::array()}};
  measure(state, "shell_exec", [&] { benchmark::DoNotOptimize(call("shell_exec", args)); });
}

// A call that sets 100,000 variables of its own on top of the desktop's environment.
void BM_ShellExecEnv100k(benchmark::State& state) {
  json env = json::array();
  for (int i = 0; i < 100000; ++i) env.push_back({"V" + std::to_string(i), "1"});
  const json args = {{"cmd", "/bin/true"}, {"args", json::array()}, {"env", env}};
  measure(state, "shell_exec_env_100k", [&] { benchmark::DoNotOptimize(call("shell_exec", args)); });
}

void BM_SpawnTrue(benchmark::State& state) {
  measure(state, "spawn", [&] { run_program({"/bin/true"}); });
}

BENCHMARK(BM_FsList)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_LsFl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ReadBytesDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadBytesGeneric)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainReadValidate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProcessList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShellExecTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ShellExecEnv100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1);

double mb_per_s(double ms) { return static_cast<double>(kBigFile) / 1e6 / (ms / 1000); }

void report() {
  auto& f = figures();
  const auto have = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (!f.contains(k)) return false;
    return true;
  };
  std::printf("\n");
  if (have({"fs_list", "ls"}))
    std::printf("fs_list, %zu files: %.2f ms per call (ls -f -l: %.2f ms; %.2fx of it, aim at most 2x)\n",
                kFiles, f["fs_list"], f["ls"], f["fs_list"] / f["ls"]);
  if (have({"bytes_direct", "bytes_generic"}))
    std::printf(
        "fs_read_bytes, 20 MB to JSON text: %.0f MB/s (generic JSON value: %.0f MB/s; %.1fx faster, aim "
        "10x)\n",
        mb_per_s(f["bytes_direct"]), mb_per_s(f["bytes_generic"]), f["bytes_generic"] / f["bytes_direct"]);
  if (have({"read_text", "plain_read"}))
    std::printf("fs_read_text, 20 MB: %.0f MB/s (plain read and UTF-8 check: %.0f MB/s)\n",
                mb_per_s(f["read_text"]), mb_per_s(f["plain_read"]));
  if (have({"process_list"}))
    std::printf("process_list, %zu processes: %.2f ms beyond the 150 ms pause (aim under 20 ms with 150)\n",
                platform::process_ids().size(), f["process_list"] - 150);
  if (have({"shell_exec", "spawn"}))
    std::printf("shell_exec of /bin/true: %.2f ms per call (spawn and wait alone: %.2f ms)\n",
                f["shell_exec"], f["spawn"]);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  velmora::fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmora::report();
  return 0;
}
