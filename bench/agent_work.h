#pragma once

// What the link benchmarks ask of a client of the stand-in service: timed remote calls on its
// connection, on files made for them, and rounds of mixed agent work.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/harness.h"

namespace velmora::bench {

inline constexpr std::size_t kMiB = 1024 * 1024;

// The files the calls read, stat and write, in a fresh directory removed at the end.
struct WorkFiles {
  WorkFiles() {
    char pattern[] = "/tmp/velmora-link-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    dir = pattern;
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
    content_1 = text_of(kMiB);
    std::ofstream(text_1, std::ios::binary) << content_1;
    std::ofstream(text_20, std::ios::binary) << text_of(20 * kMiB);
    written = (dir / "written.txt").string();
  }
  ~WorkFiles() { std::filesystem::remove_all(dir); }
  WorkFiles(const WorkFiles&) = delete;
  WorkFiles& operator=(const WorkFiles&) = delete;

  std::filesystem::path dir;
  std::string stat_target, text_1, text_20, content_1, written;
};

// `count` calls of `method` on connection `conn`, `inflight` at a time; the service's figures.
inline nlohmann::json run_calls(testing::StandInService& service, int conn, const std::string& method,
                                nlohmann::json args, std::size_t count, std::size_t inflight) {
  const std::size_t from = service.event_count();
  service.command({{"cmd", "bench"},
                   {"conn", conn},
                   {"method", method},
                   {"args", std::move(args)},
                   {"count", count},
                   {"inflight", inflight}});
  auto done =
      service.wait([conn](const testing::ServiceEvent& e) { return e["ev"] == "bench" && e["conn"] == conn; },
                   from, std::chrono::minutes(10));
  if (!done || (*done)["errors"] != 0) {
    std::fprintf(stderr, "bench: %s failed\n", method.c_str());
    std::abort();
  }
  return *done;
}

// One round of mixed agent work; the last figures of its stats.
inline nlohmann::json mixed_round(testing::StandInService& service, int conn, const WorkFiles& files) {
  auto stats = run_calls(service, conn, "fs_stat", {{"path", files.stat_target}}, 20'000, 64);
  run_calls(service, conn, "fs_read_text", {{"path", files.text_1}}, 32, 8);
  run_calls(service, conn, "fs_read_text", {{"path", files.text_20}}, 4, 2);
  run_calls(service, conn, "fs_write_text", {{"path", files.written}, {"content", files.content_1}}, 32, 8);
  run_calls(service, conn, "shell_exec", {{"cmd", "/bin/echo"}, {"args", {"mixed"}}}, 16, 8);
  return stats;
}
inline constexpr const char* kMixedRound =
    "20,000 stats at 64 in flight, 32 reads of 1 MiB, 4 of 20 MiB, 32 writes of 1 MiB, 16 shell_exec";

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace velmora::bench
