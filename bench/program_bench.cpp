// The desktop program itself, its window shown under a virtual display and its link connected to
// the stand-in service with a saved token: its memory before the agent's work, after eight rounds of
// it and after a rest, as the system counts it (proportional set size: shared pages divided among
// the processes that map them).
//
// usage: [VELMORA_DESKTOP_PROGRAM=program] program_bench

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_work.h"
#include "host/x_session.h"
#include "service/sandbox.h"
#include "support/no_keyring.h"  // the saved token is read as plain text, as without a keyring

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using testing::ServiceEvent;

// The proportional set size of one process, in MiB; 0 once it is gone.
double pss_mib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  return 0;
}

// The processes the program started (its web processes), and theirs.
std::vector<int> descendants(int pid) {
  std::vector<int> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      int parent = 0;
      fields >> state >> parent;
      if (parent == found[i]) found.push_back(std::stoi(name));
    }
  found.erase(found.begin());
  return found;
}

struct Memory {
  double program = 0;  // the desktop process
  double web = 0;      // its web processes together
};
Memory memory_of(int pid) {
  Memory m{pss_mib(pid), 0};
  for (int child : descendants(pid)) m.web += pss_mib(child);
  return m;
}

int run() {
  if (auto why = testing::ServiceSandbox::unavailable()) {
    std::printf("the desktop program's memory: not measured (%s)\n", why->c_str());
    return 0;
  }
  testing::XSession x({});
  testing::AppFolders folders;
  // A saved token: the program connects its link at start-up, without the page's sign-in.
  const stdfs::path token_dir = folders.root / "config" / "ru.velmora.desktop";
  stdfs::create_directories(token_dir);
  std::ofstream(token_dir / "runtime_token.txt") << "stand-in-token-1";
  ::chmod((token_dir / "runtime_token.txt").c_str(), 0600);

  bench::WorkFiles files;
  testing::ServiceSandbox sandbox;
  testing::StandInService& service = sandbox.service();
  // Another build's program, for figures before and after a change in one time window.
  const char* other = std::getenv("VELMORA_DESKTOP_PROGRAM");
  const std::string program =
      other ? other : (stdfs::path(VELMORA_BINARY_DIR) / "src" / "velmora-desktop").string();
  testing::Program app(sandbox.inside({program}), folders.env());

  auto registered = service.wait(
      [](const ServiceEvent& e) {
        return e["ev"] == "text" &&
               e["data"].get<std::string>().find(R"("type":"register")") != std::string::npos;
      },
      0, std::chrono::seconds(60));
  if (!registered || !testing::wait_until([] { return !testing::visible_windows("VELMORA").empty(); },
                                          std::chrono::seconds(60))) {
    std::fprintf(stderr, "program_bench: the program did not start and connect\n");
    for (const auto& line : app.err_lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  const int conn = (*registered)["conn"].get<int>();
  // The page and the link settle first; then the level the work is measured against.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  bench::run_calls(service, conn, "fs_stat", {{"path", files.stat_target}}, 2'000, 64);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Memory before = memory_of(app.pid());

  std::vector<double> rounds;
  for (int round = 0; round < 8; ++round) {
    bench::mixed_round(service, conn, files);
    rounds.push_back(pss_mib(app.pid()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const Memory after = memory_of(app.pid());

  std::printf(
      "the desktop program's memory (PSS) after 8 rounds of mixed work (%s) and 10 s idle: %+.1f MiB against "
      "its level before the first round (%.1f MiB before, %.1f MiB after; aim at most +10 MiB)\n",
      bench::kMixedRound, after.program - before.program, before.program, after.program);
  std::printf("  after each round (MiB):");
  for (double r : rounds) std::printf(" %.0f", r);
  std::printf("\n  its web processes: %.1f MiB before, %.1f MiB after\n", before.web, after.web);
  return 0;
}

}  // namespace
}  // namespace velmora

int main() { return velmora::run(); }
