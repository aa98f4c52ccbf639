// The program's runtime link and remote methods in a process of their own, for the link benchmark
// to measure its CPU time and resident memory without the window: the same Runtime, call handler
// and tools that the program runs, connected to the given service URL with the given token.
//
// usage: velmora-link-host URL TOKEN [--without-memory-setting]
// (trusts the roots that SSL_CERT_FILE names). Without the program's allocator setting it runs as
// the allocator comes, for comparing others. Prints "connected" once registered; ends when its
// standard input closes.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include <boost/asio/use_future.hpp>

#include "commands/remote/methods.h"
#include "platform/process_setup.h"
#include "util/event_sink.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace {

using namespace velmora;

class Events : public util::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string payload) override {
    if (payload.find(R"("state":"connected")") != std::string::npos) {
      std::puts("connected");
      std::fflush(stdout);
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool plain = argc == 4 && std::strcmp(argv[3], "--without-memory-setting") == 0;
  if (argc != 3 && !plain) {
    std::fputs("usage: velmora-link-host URL TOKEN [--without-memory-setting]\n", stderr);
    return 2;
  }
  if (plain)
    std::signal(SIGPIPE, SIG_IGN);
  else
    platform::prepare_process();
  static Events events;
  static wsclient::Runtime runtime(argv[1], remote::handle_call);
  asio::co_spawn(util::worker_executor(), wsclient::restart(events, runtime, std::string(argv[2])),
                 asio::use_future)
      .get();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::fflush(stdout);
  std::_Exit(0);
}
