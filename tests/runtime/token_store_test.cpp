#include "commands/runtime/token_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TokenPath, IsTheFileInTheConfigDirAndNoneWithoutOne) {
  testing::FakeApp app(fs::path("/cfg/ru.velmora.desktop"));
  EXPECT_EQ(token_path(app), fs::path("/cfg/ru.velmora.desktop/runtime_token.txt"));
  EXPECT_EQ(token_path(testing::FakeApp(std::nullopt)), std::nullopt);
}

TEST(LoadToken, ReadsThePlainFormTrimmed) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"  a b\t", "a b"},
      {"\u00a0\u3000tok\u2028\u0085", "tok"},
      {"токен✓", "токен✓"},
      {"   \t\r\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"abc\xc3", std::nullopt},
  };
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  for (const auto& c : cases) {
    write_bytes(dir / "runtime_token.txt", c.bytes);
    EXPECT_EQ(load_token(app), c.token) << c.bytes;
  }
}

TEST(LoadToken, MissingUnreadableOrUnresolvableIsNoToken) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  EXPECT_EQ(load_token(app), std::nullopt);
  fs::create_directory(dir / "runtime_token.txt");
  EXPECT_EQ(load_token(app), std::nullopt);
  EXPECT_EQ(load_token(testing::FakeApp(std::nullopt)), std::nullopt);
}

TEST(SaveToken, WritesTheTrimmedTokenOwnerOnly) {
  testing::TempDir dir;
  const fs::path config = dir / "parent" / "ru.velmora.desktop";
  testing::FakeApp app(config);
  const mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's umask
  auto saved = save_token(app, "  tok en \n");
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_bytes(config / "runtime_token.txt"), "tok en");
  EXPECT_EQ(mode_of(config / "runtime_token.txt"), 0600u);
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(dir / "parent"), 0700u);
  EXPECT_EQ(load_token(app), "tok en");
}

TEST(SaveToken, ReplacesAnExistingFileAndNarrowsItsMode) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  const fs::path file = dir / "runtime_token.txt";
  write_bytes(file, "an older and much longer token\n");
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(save_token(app, "new"));
  EXPECT_EQ(read_bytes(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(SaveToken, AnEmptyTokenIsWrittenAndReadsAsNone) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  ASSERT_TRUE(save_token(app, " \t "));
  EXPECT_EQ(read_bytes(dir / "runtime_token.txt"), "");
  EXPECT_EQ(load_token(app), std::nullopt);
}

TEST(SaveToken, Errors) {
  testing::TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directories(dir / "cfg" / "runtime_token.txt");
  struct Case {
    std::optional<fs::path> config;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "cannot resolve config dir"},
      {dir / "file" / "ru.velmora.desktop",
       "mkdir " + (dir / "file" / "ru.velmora.desktop").string() + ": Not a directory (os error 20)"},
      {dir / "file", "mkdir " + (dir / "file").string() + ": File exists (os error 17)"},
      {dir / "cfg",
       "write " + (dir / "cfg" / "runtime_token.txt").string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    testing::FakeApp app(c.config);
    auto saved = save_token(app, "tok");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
}

// The file holds the old token or the new one, never a part of either.
TEST(SaveToken, AFailedWriteKeepsTheSavedToken) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  ASSERT_TRUE(save_token(app, "old-token"));
  // A file may grow to 4 bytes at most: the write of the next token fails part of the way.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  small.rlim_cur = 4;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_token(app, "a-much-longer-token");
  setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "write " + (dir / "runtime_token.txt").string() + ": File too large (os error 27)");
  EXPECT_EQ(load_token(app), "old-token");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SaveToken, ReplacesALinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  testing::FakeApp app(dir / "cfg");
  fs::create_directory(dir / "cfg");
  write_bytes(dir / "elsewhere", "keep me");
  fs::permissions(dir / "elsewhere", fs::perms(0644));
  fs::create_symlink(dir / "elsewhere", dir / "cfg" / "runtime_token.txt");
  ASSERT_TRUE(save_token(app, "tok"));
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "keep me");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir / "cfg" / "runtime_token.txt"));
  EXPECT_EQ(read_bytes(dir / "cfg" / "runtime_token.txt"), "tok");
  EXPECT_EQ(mode_of(dir / "cfg" / "runtime_token.txt"), 0600u);
}

// Runs `load` on a thread of its own; false when it has not returned within a few seconds.
bool returns_soon(const std::function<void()>& load) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([load, done] {
    load();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(LoadToken, OnlyARegularFileHoldsAToken) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  const fs::path file = dir / "runtime_token.txt";

  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  std::optional<std::string> token = "unset";
  const bool returned = returns_soon([&] { token = load_token(app); });
  if (!returned) {
    // Lets the blocked reader go, so that the test can end.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    ::close(writer);
  }
  ASSERT_TRUE(returned) << "load_token waits for a writer of a FIFO";
  EXPECT_EQ(token, std::nullopt);
  fs::remove(file);

  write_bytes(dir / "target", "tok");
  fs::create_symlink(dir / "target", file);
  EXPECT_EQ(load_token(app), std::nullopt);
}

TEST(RemoveToken, RemovesTheFileAndIgnoresEveryFailure) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  ASSERT_TRUE(save_token(app, "tok"));
  remove_token(app);
  EXPECT_FALSE(fs::exists(dir / "runtime_token.txt"));
  remove_token(app);                             // no file
  remove_token(testing::FakeApp(std::nullopt));  // no directory
  fs::create_directory(dir / "runtime_token.txt");
  remove_token(app);  // not a file: left alone
  EXPECT_TRUE(fs::is_directory(dir / "runtime_token.txt"));
}

}  // namespace
}  // namespace velmora::runtime
