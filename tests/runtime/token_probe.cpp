// Saves and loads runtime tokens as the program does, in a process of its own, so that a test can
// run it on a session bus and keyring of its choosing:
//   velmora-token-probe (save <config dir> <token> | load <config dir>)...
// One line per step on the standard output: "saved", "error: {text}", "token: {token}" or "none".
// Log lines go to the standard error stream.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/runtime/token_store.h"
#include "support/fake_app.h"
#include "util/logging.h"

int main(int argc, char** argv) {
  using namespace velmora;
  log::init_from_env();
  for (int i = 1; i + 1 < argc;) {
    const std::string_view step = argv[i];
    const testing::FakeApp app{std::filesystem::path(argv[i + 1])};
    if (step == "save" && i + 2 < argc) {
      auto saved = runtime::save_token(app, argv[i + 2]);
      std::puts(saved ? "saved" : ("error: " + saved.error()).c_str());
      i += 3;
    } else if (step == "load") {
      auto token = runtime::load_token(app);
      std::puts(token ? ("token: " + *token).c_str() : "none");
      i += 2;
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
