#include "platform/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in "xdg-open" first on PATH that reports what it was started with through a FIFO.
class FakeUrlHandler {
 public:
  FakeUrlHandler() {
    fifo_ = dir_ / "report";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "{\n"
                             "  echo \"pid=$$\"\n"
                             "  echo \"argc=$#\"\n"
                             "  printf 'arg=%s\\n' \"$1\"\n"
                             "  if [ -e /proc/$$/fd/"
                          << kWatchedFd
                          << " ]; then echo inherited=yes; else echo inherited=no; fi\n"
                             "} > '"
                          << fifo_.string() << "'\n";
    fs::permissions(script, fs::perms(0755));
  }

  // What the handler reported; blocks until it has written and closed the FIFO.
  std::string report() const {
    std::ifstream in(fifo_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static constexpr int kWatchedFd = 40;

 private:
  testing::TempDir dir_;
  testing::EnvGuard path_{"PATH", dir_.str()};
  fs::path fifo_;
};

bool reaped(pid_t pid) {
  // The handler has ended once it closed the FIFO; a zombie would keep its /proc entry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(fs::path("/proc") / std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(OpenBrowser, PassesTheAddressAsItsOneArgumentWithoutAShell) {
  FakeUrlHandler handler;
  testing::TempDir scratch;
  // An inheritable descriptor, as a socket of ours could be: the handler must not receive it.
  ASSERT_EQ(::dup2(STDIN_FILENO, FakeUrlHandler::kWatchedFd), FakeUrlHandler::kWatchedFd);
  const std::string address =
      "https://h/x?a=1&b=2;touch " + scratch.str() + "/pwned $(id) `id` 'q' \"d\"|cat";
  ASSERT_TRUE(open_browser(address));
  const std::string report = handler.report();
  const auto pid_line = report.substr(4, report.find('\n') - 4);
  EXPECT_EQ(report, "pid=" + pid_line + "\nargc=1\narg=" + address + "\ninherited=no\n");
  EXPECT_FALSE(fs::exists(scratch / "pwned"));
  EXPECT_TRUE(reaped(std::stoi(pid_line)));
  ::close(FakeUrlHandler::kWatchedFd);
}

TEST(OpenBrowser, AHandlerThatCannotBeStartedIsAnError) {
  testing::TempDir empty;
  const testing::EnvGuard path("PATH", empty.str());
  auto opened = open_browser("https://h/desktop-auth");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "не удалось открыть браузер: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::platform
