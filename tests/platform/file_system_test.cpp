#include "platform/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

// The room asked for comes before the bytes and is not counted, whether the file is read in the
// one block its size says (a regular file) or in several (a FIFO, which says none): room behind
// them to grow included.
TEST(FileSystem, ReadsLeaveTheRoomAskedForBeforeTheBytes) {
  testing::TempDir dir;
  const std::string file = (dir / "file").string(), fifo = (dir / "fifo").string();
  const std::string bytes(20'000, 'b');
  ASSERT_TRUE(write_file(file, bytes, {}));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // keeps what is written in the pipe
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  for (const std::string& path : {file, fifo}) {
    const auto read = read_file(path, {.max_bytes = bytes.size(), .room = {5, true}});
    ASSERT_TRUE(read) << path << ": " << read.error().cause;
    EXPECT_EQ(read->size(), 5 + bytes.size()) << path;
    EXPECT_TRUE(read->substr(5) == bytes) << path;
    EXPECT_GE(read->capacity(), read->size() + bytes.size() / 16) << path;
  }
  ::close(held);
}

}  // namespace
}  // namespace velmora::platform
