// A terminal's output while the page falls behind: the session is read only as far as the page
// takes its events, the program blocks on its writes meanwhile, and once the page catches up
// every byte arrives, in order and in whole characters. Bounds far below the program's own
// defaults keep the floods small.

#include <algorithm>
#include <fstream>
#include <string>

#include "commands/pty/pty_commands.h"
#include "pty/pty_fixture.h"
#include "support/eventually.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr pty::OutputBounds kBounds{.event_bytes = 16 * 1024, .held_bytes = 64 * 1024};
// What may wait for the page at most: the bound, plus the reads and the event that cross it.
constexpr std::size_t kHeldAtMost = kBounds.held_bytes + 2 * (kBounds.event_bytes + pty::PTY_READ_CHUNK);

class PtyOutput : public PtyTest {
 protected:
  PtyOutput() : PtyTest(kBounds) { app.hold_receipts(); }

  // The payload bytes of the session's "pty:data" events.
  static std::size_t payload_bytes(const std::vector<Event>& events, const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (e.name == "pty:data" && json::parse(e.payload)["id"] == id) n += e.payload.size();
    return n;
  }
  std::size_t events_of(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& e : app.events_named("pty:data")) n += json::parse(e.payload)["id"] == id;
    return n;
  }

  // Waits until the session's reader has run into the bound, then gives it a while to run past it.
  void expect_held(const std::string& id) {
    ASSERT_TRUE(app.wait_for([&](const auto& events) {
      return payload_bytes(events, id) >= kBounds.held_bytes - kBounds.event_bytes;
    })) << "the output never reached the bound";
    EXPECT_FALSE(
        app.wait_for([&](const auto& events) { return payload_bytes(events, id) > kHeldAtMost; }, 300ms))
        << "the output was read past the bound: " << payload_bytes(app.events(), id) << " bytes";
  }

  TempDir dir;
};

std::string file_of(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

TEST_F(PtyOutput, HeldOutputIsReadOnceThePageTakesItEveryByteInOrder) {
  std::string lines;
  for (int i = 1; i <= 150000; ++i) lines += std::to_string(i) + "\r\n";
  const std::string letters = repeated("abcdefghijklmnopqrstuvwxyz", 1 << 20);
  const std::string accents = repeated("é", 1 << 20);
  const struct {
    const char* what;
    std::string command;
    std::string output;
  } cases[] = {
      // A line at a time: the terminal's output is line-buffered.
      {"small writes", "seq 1 150000", lines},
      {"one large write",
       "dd bs=" + std::to_string(letters.size()) + " count=1 if=" + file_of(dir / "letters", letters) +
           " 2>/dev/null",
       letters},
      // Each write of an odd size ends inside a character.
      {"writes ending inside a character",
       "dd bs=4097 if=" + file_of(dir / "accents", accents) + " 2>/dev/null", accents},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "out" + std::to_string(n++);
    const auto finished = dir / (id + ".finished");
    const auto script =
        write_script(dir, id, "stty -echo\n" + c.command + "\n: > '" + finished.string() + "'\n");
    app.hold_receipts();
    ASSERT_EQ(text(spawn(id, {{"shell", script.string()}})), "null");
    expect_held(id);
    EXPECT_FALSE(std::filesystem::exists(finished)) << "the program went on while its output was held";
    // The first read goes out at once; those made while the page was behind are gathered.
    EXPECT_LE(events_of(id), 2 + kHeldAtMost / kBounds.event_bytes);

    app.release_receipts();
    EXPECT_EQ(wait_exit(id), R"({"id":")" + id + R"(","code":0})");
    EXPECT_TRUE(std::filesystem::exists(finished));
    const std::string output = output_of(app.events(), id);
    EXPECT_EQ(output.size(), c.output.size());
    EXPECT_TRUE(output == c.output)
        << "first difference at byte "
        << std::mismatch(output.begin(), output.end(), c.output.begin(), c.output.end()).first -
               output.begin();
  }
}

// The terminal's input does not wait for its output: a line typed reaches the program, and Ctrl+C
// ends a flood at once, while the page has taken nothing.
TEST_F(PtyOutput, InputAndCtrlCReachTheProgramWhileItsOutputIsHeld) {
  const auto pid_file = dir / "pid", got = dir / "got";
  const auto script = write_script(dir, "flood",
                                   "stty -echo\necho $$ > '" + pid_file.string() +
                                       "'\nyes &\nread -r line\necho \"$line\" > '" + got.string() +
                                       "'\nkill $!\nexec yes\n");
  ASSERT_EQ(text(spawn("flood", {{"shell", script.string()}})), "null");
  expect_held("flood");

  ASSERT_EQ(text(write("flood", "typed\r")), "null");
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(got) && std::filesystem::file_size(got) > 0; }));
  std::ifstream line(got);
  std::string typed;
  std::getline(line, typed);
  EXPECT_EQ(typed, "typed");

  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(text(write("flood", "\x03")), "null");
  EXPECT_TRUE(eventually([&] { return ended(pid); })) << "Ctrl+C did not end the flood";

  app.release_receipts();
  EXPECT_FALSE(wait_exit("flood").empty());
}

}  // namespace
}  // namespace velmora::testing
