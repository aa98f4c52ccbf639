#include "platform/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Kind = FileFailure::Kind;

// A FIFO with one end held open by the test, so that the other end's peer is there and silent.
struct SilentFifo {
  testing::TempDir dir;
  std::string path = (dir / "fifo").string();
  int held = -1;
  explicit SilentFifo(int end) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    held = ::open(path.c_str(), end | O_NONBLOCK);
    EXPECT_GE(held, 0);
  }
  ~SilentFifo() { ::close(held); }
};

// Every wait for a FIFO's other end ends by the time limit; with `elsewhere` a FIFO is left alone
// without opening it, so that its peer never sees an end come and go.
TEST(FileSystem, FifoStepsWaitNoLongerThanTheirLimit) {
  {
    SilentFifo fifo(O_RDWR);
    const auto read = read_file(fifo.path, {.fifo = {100ms, false}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Kind::timed_out);
    EXPECT_EQ(read_file(fifo.path, {.fifo = {100ms, true}}).error().kind, Kind::must_wait);
  }
  {
    // A reader that takes nothing: the pipe fills, and the rest of the bytes wait for room.
    SilentFifo fifo(O_RDONLY);
    const std::string bytes(1 << 20, 'x');
    EXPECT_EQ(write_file(fifo.path, bytes, {100ms, false}).error().kind, Kind::timed_out);
    EXPECT_EQ(write_file(fifo.path, bytes, {100ms, true}).error().kind, Kind::must_wait);
    char c;
    EXPECT_EQ(::read(fifo.held, &c, 1), 1);  // what fit was written
  }
}

// A character device gives what it holds now: a terminal that nobody typed into reads as the
// line typed so far, at once.
TEST(FileSystem, CharacterDevicesAreReadWithoutWaiting) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // Held open, so that the terminal is not hung up between the reads.
  const int held = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_file(terminal, {.fifo = {10s, false}}), "");
  ASSERT_EQ(::write(master, "typed\n", 6), 6);
  // The line discipline hands the line on once it has seen its end.
  std::string read;
  while (read.empty() && std::chrono::steady_clock::now() - start < 5s)
    read = read_file(terminal, {}).value();
  EXPECT_EQ(read, "typed\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(held);
  ::close(master);
}

// Takes the pieces of a read, keeping the last `keep` bytes of each for the next.
class Pieces final : public PieceSink {
 public:
  explicit Pieces(std::size_t keep, bool fail = false) : keep_(keep), fail_(fail) {}
  void opened(std::uint64_t said_size) override { said = said_size; }
  std::size_t take(std::string_view piece) override {
    if (fail_) throw std::bad_alloc();
    largest = std::max(largest, piece.size());
    const std::size_t keep = std::min(keep_, piece.size());
    taken += piece.substr(0, piece.size() - keep);
    kept = piece.substr(piece.size() - keep);
    return keep;
  }
  std::uint64_t said = 1;
  std::size_t largest = 0;
  std::string taken, kept;

 private:
  std::size_t keep_;
  bool fail_;
};

// A read through a small buffer hands on every byte once, in the order of the file, the bytes kept
// from one piece ahead of the next; within the same bounds as a whole read, whether the file is one
// that says its size or a FIFO, which says none.
TEST(FileSystem, ReadsThroughABufferHandOnEveryByteOnce) {
  testing::TempDir dir;
  const std::string file = (dir / "file").string(), fifo = (dir / "fifo").string();
  std::string bytes;
  for (int i = 0; i < 20'000; ++i) bytes += static_cast<char>(i % 251);
  ASSERT_TRUE(write_file(file, bytes, {}));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // keeps what is written in the pipe
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  std::array<char, 4096> buffer;
  for (const std::string& path : {file, fifo}) {
    Pieces pieces(3);
    const auto read = read_file_through(path, {.max_bytes = bytes.size()}, buffer, pieces);
    ASSERT_TRUE(read) << path << ": " << read.error().cause;
    EXPECT_TRUE(pieces.taken + pieces.kept == bytes) << path;
    EXPECT_EQ(pieces.said, path == file ? bytes.size() : 0) << path;
    EXPECT_EQ(pieces.largest, buffer.size()) << path;
  }
  ::close(held);

  Pieces over(0);
  const auto too_long = read_file_through(file, {.max_bytes = bytes.size() - 1}, buffer, over);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Kind::too_long);
  EXPECT_EQ(too_long.error().bound, bytes.size() - 1);
  Pieces failing(0, true);
  EXPECT_EQ(read_file_through(file, {}, buffer, failing).error().cause, "out of memory");
}

}  // namespace
}  // namespace velmora::platform
