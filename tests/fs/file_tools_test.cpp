/*
 * Tests the file tools behind the page's fs commands: existence checks, text and byte reads,
 * writes, directory creation and removal. The tools are called both directly as coroutines through
 * run_sync and through their command entries via call_command, which answers with JSON text.
 * Errors are expected as the expanded path, a colon, and the system message with its errno. Reads
 * are checked against their size bounds, devices and FIFOs, and the piecewise UTF-8 check and JSON
 * writers are compared with their one-shot counterparts. Several tests rely on how Linux handles
 * FIFOs, sparse files and /proc/self/task.
 */
#include "commands/fs/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/fs/listing.h"
#include "commands/page/registry.h"
#include "support/command_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/usage.h"
#include "util/json_writer.h"

namespace velmora::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::run_sync;
using testing::TempDir;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::peak_memory;

// Writes the bytes in binary mode, replacing any existing content.
void put(const stdfs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Reads the whole file back in binary mode.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FsExists, AnswersForTheLinkTargetAndNeverFails) {
  TempDir dir;
  put(dir / "file", "x");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "file", dir / "to-file");
  stdfs::create_symlink(dir / "missing", dir / "dangling");
  // The target of a link decides the answer; a dangling link, a path through a file, an empty path
  // and a path with an embedded NUL all answer false rather than failing.
  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {(dir / "file").string(), true},        {(dir / "sub").string(), true},
      {(dir / "to-file").string(), true},     {(dir / "dangling").string(), false},
      {(dir / "missing").string(), false},    {"", false},
      {(dir / "file/below").string(), false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run_sync(fs_exists(c.path)), c.exists);
  }
}

TEST(FsReadText, KeepsTheByteOrderMarkAndLineEnds) {
  TempDir dir;
  // The UTF-8 byte order mark and the CR LF must come back untouched.
  put(dir / "bom.txt", "\xEF\xBB\xBFhi\r\nthere");
  EXPECT_EQ(run_sync(fs_read_text((dir / "bom.txt").string())), "\xEF\xBB\xBFhi\r\nthere");
  put(dir / "empty.txt", "");
  EXPECT_EQ(run_sync(fs_read_text((dir / "empty.txt").string())), "");
}

TEST(FsReadText, ErrorsNameTheExpandedPath) {
  TempDir dir;
  // HOME points at the temporary directory, so ~ expands to it, and each error begins with the
  // expanded path.
  EnvGuard home("HOME", dir.str());
  put(dir / "bad.txt", "ok\xff");
  stdfs::create_directory(dir / "sub");
  const struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"~/bad.txt", dir.str() + "/bad.txt: stream did not contain valid UTF-8"},
      {"~/missing.txt", dir.str() + "/missing.txt: No such file or directory (os error 2)"},
      {"~/sub", dir.str() + "/sub: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run_sync(fs_read_text(c.path)).error(), c.error);
  }
}

TEST(FsReadBytes, AnswersEveryByteInOrder) {
  TempDir dir;
  std::string all;
  // Two copies of all 256 byte values give 512 entries, entry i holding i % 256.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  put(dir / "all.bin", all + all);
  put(dir / "empty.bin", "");

  auto empty = testing::call_command("fs_read_bytes", {{"path", (dir / "empty.bin").string()}});
  // An empty file answers an empty JSON array.
  EXPECT_EQ(empty, "[]");
  auto answer = testing::call_command("fs_read_bytes", {{"path", (dir / "all.bin").string()}});
  ASSERT_TRUE(answer) << answer.error();
  const json parsed = json::parse(*answer);
  ASSERT_EQ(parsed.size(), 512u);
  for (std::size_t i = 0; i < parsed.size(); ++i) ASSERT_EQ(parsed[i], i % 256) << i;
}

TEST(FsReadBytes, DirectArrayMatchesTheGenericValue) {
  // A fixed seed keeps the random bytes the same on every run; sizes 0, 1 and 2 cover the edges of
  // comma placement.
  std::mt19937 rng(7);
  for (const std::size_t size : {0u, 1u, 2u, 1000u}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    EXPECT_EQ(byte_array_json(bytes), byte_array_value(bytes).dump()) << size;
  }
}

// A file larger than any allocation can hold fails like any other read and the program goes on.
TEST(FsReadBytes, FileTooLargeForMemoryIsAnError) {
  TempDir dir;
  const auto path = (dir / "huge.bin").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 1 << 43 bytes is 8 TiB, made sparse so no disk is used; a filesystem that refuses the size
  // skips the test.
  if (::ftruncate(fd, off_t{1} << 43) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no sparse files this large here";
  }
  ::close(fd);
  // Both reads must report the failed allocation as an ordinary error naming the path.
  EXPECT_EQ(run_sync(fs_read_bytes(path)).error(), path + ": out of memory");
  EXPECT_EQ(run_sync(fs_read_text(path)).error(), path + ": out of memory");
}

// The answer of a tool, or "no answer" when it has not come within a while: a tool that waits for
// a peer that never comes must not hold the test up for good.
template <class T>
std::string answer_soon(asio::awaitable<Result<T>> tool) {
  // The promise is shared with the coroutine, so after a timeout returns early, the coroutine
  // still has a live promise to set.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  asio::co_spawn(
      util::worker_executor(),
      [](asio::awaitable<Result<T>> tool,
         std::shared_ptr<std::promise<std::string>> answer) -> asio::awaitable<void> {
        auto result = co_await std::move(tool);
        // A void tool answers just ok; the others add their value after "ok: ".
        if constexpr (std::is_void_v<T>)
          answer->set_value(result ? "ok" : "error: " + result.error());
        else
          answer->set_value(result ? "ok: " + *result : "error: " + result.error());
      }(std::move(tool), answer),
      asio::detached);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
  return future.get();
}

// A FIFO that no other program has open is no reason to wait.
TEST(FileTools, AFifoWithoutPeerNeverHoldsACall) {
  TempDir dir;
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes are expected to fail at once with ENXIO, os error 6, the error for opening a FIFO for
  // writing without blocking when it has no reader.
  const std::string no_reader = "error: " + fifo + ": No such device or address (os error 6)";
  const struct {
    const char* tool;
    std::function<std::string()> run;
    std::string answer;
  } cases[] = {
      {"fs_read_text", [&] { return answer_soon(fs_read_text(fifo)); }, "ok: "},
      {"fs_read_bytes", [&] { return answer_soon(fs_read_bytes(fifo)); }, "ok: "},
      {"fs_write_text", [&] { return answer_soon(fs_write_text(fifo, "x")); }, no_reader},
      {"fs_write_bytes",
       [&] {
         return answer_soon(fs_write_bytes(fifo, {1, 2}));
       },
       no_reader},
  };
  // Reads are expected to return at once with empty text instead of waiting for a writer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string answer = c.run();
    if (answer == "no answer") {
      // Lets the blocked open go, so that the test can end.
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    EXPECT_EQ(answer, c.answer);
  }
}

// Half a gibibyte of zeros is "[0,0,…]", one byte over what the page's script engine takes.
TEST(FsReadBytes, AnAnswerTooLargeForThePageIsAnError) {
  TempDir dir;
  const auto path = (dir / "big.bin").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 1 << 29 zero bytes become 2^29 digits, 2^29 - 1 commas and two brackets: 2^30 + 1 =
  // 1073741825, one over the 2^30 limit.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 29), 0);
  ::close(fd);
  EXPECT_EQ(testing::call_command("fs_read_bytes", {{"path", path}}).error(),
            path + ": answer too large for the page: 1073741825 bytes, at most 1073741824");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // byte_array_json_size must predict the written length exactly for every byte value, for one
  // byte and for none.
  for (const std::string_view bytes :
       {std::string_view(every_byte), std::string_view("\x09"), std::string_view()})
    EXPECT_EQ(byte_array_json_size(bytes), byte_array_json(bytes).size());
}

// A text is checked and written in pieces as it is read: characters that fall across two pieces
// come through whole, and one cut off at the end, or a byte that starts none, fails the read
// wherever it falls.
TEST(FsReadText, ChecksTheTextWhereverItsCharactersFallBetweenPieces) {
  TempDir dir;
  const std::string mixed = "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x93\x8e\"\n";  // 2, 3, 4 bytes, escapes
  // Prefixing 0 to 3 letters moves each multibyte character to every offset against the read's
  // piece boundaries.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::string text(shift, 'a');
    while (text.size() < 200'000) text += mixed;
    const std::string path = (dir / "text.txt").string();
    put(path, text);
    EXPECT_TRUE(run_sync(fs_read_text(path)) == text);
    // The command's answer must equal the JSON literal of the whole text.
    EXPECT_EQ(testing::call_command("fs_read_text", {{"path", path}}), util::json_string(text));
    // One case cuts a 4-byte character short at the end; the other puts a 0xff byte at offset 65
    // 536, followed by a full valid text.
    for (const std::string& bad : {text + "\xf0\x9f\x93", text.substr(0, 65'536) + "\xff" + text}) {
      put(path, bad);
      EXPECT_EQ(run_sync(fs_read_text(path)).error(), path + ": stream did not contain valid UTF-8");
    }
  }
}

// The literal of a text given in pieces is the one written at once, whether the room was made for
// it from the size the file said or grows as the pieces come; past the most it may take, it is only
// counted.
TEST(JsonText, WritesTheLiteralOfATextGivenInPieces) {
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\x1f",
                                "\xc3\xa9",
                                "\xe6\x97\xa5",
                                std::string(17, 'x'),
                                std::string(40, 'y')};
  // A linear congruential step with a fixed seed picks 0 to 36 pieces per round, the same on every
  // run.
  std::uint32_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> parts;
    std::string text;
    for (int i = 0; i < round % 37; ++i) {
      seed = seed * 1664525 + 1013904223;
      parts.push_back(pieces[(seed >> 16) % std::size(pieces)]);
      text += parts.back();
    }
    const std::string want = util::json_string(text);
    for (const bool said : {true, false}) {
      // A most equal to the literal's length must fit; one less must not, yet size still counts
      // the full length.
      for (const std::size_t most : {want.size(), want.size() - 1}) {
        // take() returns 4 leading bytes ahead of the literal, matching the 4 passed here, so
        // substr(4) compares only the literal.
        JsonText literal(4, most);
        // A size hint of the text's length, or 0 for none, must not change the output.
        literal.opened(said ? text.size() : 0);
        for (const auto& part : parts) literal.text(part);
        ASSERT_EQ(literal.size(), want.size());
        ASSERT_EQ(literal.fits(), most == want.size());
        if (literal.fits()) {
          ASSERT_EQ(literal.take().substr(4), want) << ::testing::PrintToString(text);
        }
      }
    }
  }
}

// A read stops at its bound, counted as it reads, whatever the file says its size is: a device, a
// file longer than asked for, a device behind a harmless name.
TEST(FileReads, StopAtTheirBoundCountedAsTheyRead) {
  TempDir dir;
  put(dir / "long.txt", std::string(5000, 'a'));
  stdfs::create_symlink("/dev/zero", dir / "README.txt");
  const std::string long_txt = (dir / "long.txt").string();
  const std::string readme = (dir / "README.txt").string();
  const std::string bad_long = (dir / "bad-long.txt").string();
  put(bad_long, "\xff" + std::string(4999, 'a'));
  // kAll as the first bound means no answer limit, so in those cases only the second, preview
  // bound can stop the read.
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // With {kAll, 1000}, a link whose status said 0 fails at more than 999 bytes, while long.txt,
  // whose status said 5000, is read whole; a first bound of 4999 fails the 5000-byte file and a
  // bound of 5000 admits it.
  const struct {
    std::string path;
    ReadLimit limit;
    bool text;
    std::string answer;  // "ok" or the error
  } cases[] = {
      {"/dev/zero", {4096}, false, "/dev/zero: file too large for an answer: more than 4096 bytes"},
      {"/dev/urandom", {4096}, false, "/dev/urandom: file too large for an answer: more than 4096 bytes"},
      {long_txt, {4999}, true, long_txt + ": file too large for an answer: more than 4999 bytes"},
      {long_txt, {5000}, true, "ok"},
      {readme, {kAll, 1000}, true, readme + ": more than 999 bytes, though its size said 0"},
      {readme, {kAll, 1000}, false, readme + ": more than 999 bytes, though its size said 0"},
      {long_txt, {kAll, 1000}, true, "ok"},  // it said 5000: the preview would not ask
      // A text that is not UTF-8 is read to its end first: the read's bound is its failure.
      {bad_long, {4999}, true, bad_long + ": file too large for an answer: more than 4999 bytes"},
      {bad_long, {5000}, true, bad_long + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.text ? " text" : " bytes"));
    const auto read = run_sync(c.text ? fs_read_text(c.path, c.limit) : fs_read_bytes(c.path, c.limit));
    EXPECT_EQ(read ? "ok" : read.error(), c.answer);
  }
}

// The files view previews a file whose status says it is small; a link named README.txt to a device
// says 0 bytes, and its read stops at the preview's size. A read of the device itself stops at the
// answer limit, having taken little more memory than that.
TEST(FileCommands, DevicesAreCutAtThePreviewSizeAndTheAnswerLimit) {
  TempDir dir;
  // A README.txt link to each device reports size 0 in its status, so the command's preview bound,
  // shown as more than 999999 bytes, ends the text read.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    const std::string readme = (dir / "README.txt").string();
    stdfs::remove(readme);
    stdfs::create_symlink(device, readme);
    EXPECT_EQ(testing::call_command("fs_read_text", {{"path", readme}}).error(),
              readme + ": more than 999999 bytes, though its size said 0");
  }
  // The device read stops past the 536870912-byte answer limit, 2^29, and peak memory may grow by
  // less than 3 << 28, which is 768 MiB.
  const std::size_t before = peak_memory();
  EXPECT_EQ(testing::call_command("fs_read_bytes", {{"path", "/dev/zero"}}).error(),
            "/dev/zero: file too large for an answer: more than 536870912 bytes");
  EXPECT_LT(peak_memory() - before, std::size_t{3} << 28);
}

// 600 reads of a FIFO whose writer stays silent wait on a lane of their own: the other file tools
// answer meanwhile, the threads stay few, and the reads end as the writer goes.
TEST(FileTools, StalledFifoReadsHoldUpNoOtherCall) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO read-write without blocking keeps a writer end open, so the reads block
  // waiting for data rather than on open.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  put(dir / "file", "x");
  std::vector<std::future<Result<std::string>>> reads;
  // 600 waiting reads, far more than the thread count allowed below.
  for (int i = 0; i < 600; ++i)
    reads.push_back(asio::co_spawn(util::worker_executor(), fs_read_text(fifo), asio::use_future));

  const auto soon = [](auto future) {
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  const std::string file = (dir / "file").string();
  EXPECT_TRUE(soon(asio::co_spawn(util::worker_executor(), fs_stat(file), asio::use_future)));
  EXPECT_TRUE(soon(asio::co_spawn(util::worker_executor(), fs_exists(file), asio::use_future)));
  EXPECT_TRUE(soon(asio::co_spawn(util::worker_executor(), fs_list(dir.str()), asio::use_future)));
  // Counts this process's threads while the 600 reads wait; fewer than 100 must exist.
  EXPECT_LT(std::distance(stdfs::directory_iterator("/proc/self/task"), stdfs::directory_iterator()), 100);

  ::close(writer);
  // Closing the only writer gives each read end of file, so each answers empty text.
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(read.get(), "");
  }
}

TEST(FsWriteText, CreatesMissingParentsUnderTheHome) {
  TempDir dir;
  EnvGuard home("HOME", dir.str());
  // Both missing parent directories under the expanded home are created.
  ASSERT_TRUE(run_sync(fs_write_text("~/new/dir/a.txt", "hello")));
  EXPECT_EQ(get(dir / "new/dir/a.txt"), "hello");
}

TEST(FsWriteText, RelativeNameGoesToTheWorkingDirectory) {
  TempDir dir;
  const auto old = stdfs::current_path();
  // The working directory is restored before any assertion, so a failure cannot leave it changed
  // for later tests.
  stdfs::current_path(dir.path());
  const auto written = run_sync(fs_write_text("notes.txt", "n"));
  stdfs::current_path(old);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(get(dir / "notes.txt"), "n");
}

TEST(FsWriteText, FileInTheWayOfTheParentsFailsWithMkdir) {
  TempDir dir;
  EnvGuard home("HOME", dir.str());
  put(dir / "new", "a file");
  // Creating the parents fails at the file named new; the error starts with mkdir and the
  // directory being made, and the file is left as it was.
  EXPECT_EQ(run_sync(fs_write_text("~/new/dir/a.txt", "x")).error(),
            "mkdir " + dir.str() + "/new/dir: Not a directory (os error 20)");
  EXPECT_EQ(get(dir / "new"), "a file");
}

TEST(FsWriteText, ReplacesTheWholeOldContent) {
  TempDir dir;
  put(dir / "a.txt", "a much longer old content");
  // The new content is shorter, so a match proves the old content was cut off, not overwritten in
  // place.
  ASSERT_TRUE(run_sync(fs_write_text((dir / "a.txt").string(), "new\r\n")));
  EXPECT_EQ(get(dir / "a.txt"), "new\r\n");
}

TEST(FsWriteText, WriteFailureNamesThePath) {
  TempDir dir;
  stdfs::create_directory(dir / "sub");
  EXPECT_EQ(run_sync(fs_write_text((dir / "sub").string(), "x")).error(),
            (dir / "sub").string() + ": Is a directory (os error 21)");
}

TEST(FsWriteBytes, WritesTheBytesThroughTheCommand) {
  TempDir dir;
  const auto path = (dir / "out/b.bin").string();
  // The data argument is a JSON array of byte values; the command creates the missing out
  // directory and answers null.
  auto answer = testing::call_command("fs_write_bytes", {{"path", path}, {"data", {0, 255, 10, 13}}});
  EXPECT_EQ(answer, "null") << (answer ? "" : answer.error());
  EXPECT_EQ(get(path), std::string("\0\xff\n\r", 4));
}

TEST(FsMkdir, RecursiveAndSingleSteps) {
  TempDir dir;
  put(dir / "file", "x");
  const std::string d = dir.str();
  // Cases run in order on one directory: the second plain mkdir of one fails because the first
  // made it, and recursive creation accepts an existing directory but not an existing file.
  const struct {
    std::string path;
    bool recursive;
    std::string error;  // empty: success
  } cases[] = {
      {d + "/one", false, ""},
      {d + "/one", false, d + "/one: File exists (os error 17)"},
      {d + "/one", true, ""},
      {d + "/a/b/c", false, d + "/a/b/c: No such file or directory (os error 2)"},
      {d + "/a/b/c", true, ""},
      {d + "/file", true, d + "/file: File exists (os error 17)"},
      {d + "/file/sub", true, d + "/file/sub: Not a directory (os error 20)"},
      {d + "/file", false, d + "/file: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.recursive ? " recursive" : ""));
    const auto made = run_sync(fs_mkdir(c.path, c.recursive));
    EXPECT_EQ(made ? "" : made.error(), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(stdfs::is_directory(c.path));
    }
  }
}

// Without recursive, a non-empty directory fails with ENOTEMPTY and nothing inside is touched;
// with it, the whole tree goes.
TEST(FsRemove, NonRecursiveLeavesAFullDirectory) {
  TempDir dir;
  stdfs::create_directories(dir / "tree/sub");
  put(dir / "tree/sub/f", "x");
  EXPECT_EQ(run_sync(fs_remove((dir / "tree").string(), false)).error(),
            (dir / "tree").string() + ": Directory not empty (os error 39)");
  EXPECT_TRUE(stdfs::exists(dir / "tree/sub/f"));
  ASSERT_TRUE(run_sync(fs_remove((dir / "tree").string(), true)));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
}

TEST(FsRemove, RemovesFilesEmptyDirectoriesAndReadOnlyFiles) {
  TempDir dir;
  put(dir / "ro", "x");
  // Owner read only; removal still succeeds because it depends on the directory's permissions, not
  // the file's.
  stdfs::permissions(dir / "ro", stdfs::perms::owner_read);
  stdfs::create_directory(dir / "empty");
  for (const char* name : {"ro", "empty"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(run_sync(fs_remove((dir / name).string(), false)));
    // symlink_status, so a leftover link would still count as present.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / name)));
  }
}

// Links are removed themselves: given as the path, or met inside a tree; their targets stay.
TEST(FsRemove, NeverFollowsLinks) {
  for (const bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive" : "single");
    TempDir dir;
    stdfs::create_directories(dir / "target/inner");
    put(dir / "target/inner/keep", "x");
    put(dir / "file", "x");
    stdfs::create_directory_symlink(dir / "target", dir / "dir-link");
    stdfs::create_symlink(dir / "file", dir / "file-link");
    ASSERT_TRUE(run_sync(fs_remove((dir / "dir-link").string(), recursive)));
    ASSERT_TRUE(run_sync(fs_remove((dir / "file-link").string(), recursive)));
    // The link is already gone, so asking again through a trailing slash finds nothing.
    ASSERT_TRUE(run_sync(fs_remove((dir / "dir-link").string() + "/", recursive))
                    .error()
                    .ends_with("No such file or directory (os error 2)"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "dir-link")));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "file-link")));
    EXPECT_TRUE(stdfs::exists(dir / "target/inner/keep"));
    EXPECT_TRUE(stdfs::exists(dir / "file"));
  }

  TempDir dir;
  stdfs::create_directories(dir / "outside/deep");
  put(dir / "outside/deep/keep", "x");
  stdfs::create_directories(dir / "tree/sub");
  // A link inside the tree points outside it; recursive removal must delete the link and leave its
  // target untouched.
  stdfs::create_directory_symlink(dir / "outside", dir / "tree/sub/link");
  stdfs::create_directory_symlink(dir / "outside", dir / "tree-link");
  // A trailing separator would make the system step through the link.
  ASSERT_TRUE(run_sync(fs_remove((dir / "tree-link").string() + "/", true)));
  ASSERT_TRUE(run_sync(fs_remove((dir / "tree").string(), true)));
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "tree-link")));
  EXPECT_TRUE(stdfs::exists(dir / "outside/deep/keep"));
}

TEST(FsRemove, DanglingLinkCannotBeRemoved) {
  TempDir dir;
  stdfs::create_symlink(dir / "missing", dir / "dangling");
  // A dangling link fails with ENOENT and stays in place.
  EXPECT_EQ(run_sync(fs_remove((dir / "dangling").string(), true)).error(),
            (dir / "dangling").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(stdfs::is_symlink(dir / "dangling"));
}

TEST(FileCommands, AnswerThroughTheirEntries) {
  TempDir dir;
  EnvGuard home("HOME", dir.str());
  const auto call = [](std::string_view name, const json& args) { return testing::call_command(name, args); };
  EXPECT_EQ(call("fs_write_text", {{"path", "~/t.txt"}, {"content", "a\"b\n"}}), "null");
  EXPECT_EQ(call("fs_read_text", {{"path", "~/t.txt"}}), R"("a\"b\n")");
  EXPECT_EQ(call("fs_exists", {{"path", "~/t.txt"}}), "true");
  EXPECT_EQ(call("fs_exists", {{"path", "~/none"}}), "false");
  EXPECT_EQ(call("fs_mkdir", {{"path", "~/d/e"}, {"recursive", true}}), "null");
  EXPECT_EQ(call("fs_remove", {{"path", "~/d"}, {"recursive", true}}), "null");
  // fs_home answers HOME as a JSON string.
  EXPECT_EQ(call("fs_home", json::object()), json(dir.str()).dump());
  EXPECT_EQ(call("fs_read_text", {{"path", "~/none"}}).error(),
            dir.str() + "/none: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::fs
