/*
 * Tests the runtime token store: where the token file lives, how load_token trims and checks it,
 * how save_token writes it and with which modes, and how remove_token ignores failures. Each test
 * uses a TempDir as the FakeApp's config dir and uses log::ScopedCapture to compare the exact
 * warning lines. The save tests show that a save replaces the file whole with mode 0600. They also
 * show that it never writes through a link or leaves a partial file, and that it falls back to
 * plain text with one warning when no keyring can be reached.
 */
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
#include "support/no_keyring.h"
#include "support/temp_dir.h"
#include "util/logging.h"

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

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; if
// stat fails, the EXPECT is recorded and the zero-initialised st gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TokenPath, IsTheFileInTheConfigDirAndNoneWithoutOne) {
  testing::FakeApp app(fs::path("/cfg/ru.velmora.desktop"));
  EXPECT_EQ(token_path(app), fs::path("/cfg/ru.velmora.desktop/runtime_token.txt"));
  // A FakeApp built with nullopt has no config dir, so there is no token path.
  EXPECT_EQ(token_path(testing::FakeApp(std::nullopt)), std::nullopt);
}

TEST(LoadToken, ReadsThePlainFormTrimmed) {
  struct Case {
    std::string bytes;
    std::optional<std::string> token;
  };
  // Trimming also removes non-ASCII white space such as a no-break space or a line separator; a
  // file of exactly kTokenFileLimit bytes still loads.
  const Case cases[] = {
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"  a b\t", "a b"},
      {"\u00a0\u3000tok\u2028\u0085", "tok"},
      {"токен✓", "токен✓"},
      {std::string(kTokenFileLimit, 't'), std::string(kTokenFileLimit, 't')},
  };
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  log::ScopedCapture log;
  for (const auto& c : cases) {
    write_bytes(dir / "runtime_token.txt", c.bytes);
    EXPECT_EQ(load_token(app), c.token) << c.bytes.substr(0, 40);
  }
  // A usable token logs nothing.
  EXPECT_EQ(log.lines(), std::vector<std::string>());
}

// A file that cannot hold a token is not read whole nor sent on: no token, and one warning.
TEST(LoadToken, AFileWithoutAUsableTokenGivesNoneAndOneWarning) {
  testing::TempDir dir;
  const fs::path file = dir / "runtime_token.txt";
  const std::string no_usable =
      "WARN velmora_desktop_lib: the token file " + file.string() + " holds no usable token";
  const std::string too_large = "WARN velmora_desktop_lib: the token file " + file.string() +
                                " is larger than 64 KiB: it holds no token";
  struct Case {
    std::string bytes;
    std::string warning;
  };
  // Invalid or truncated UTF-8 gives no_usable, as does any control character inside the token,
  // including tab, DEL, U+0085 and NUL. One byte over the limit gives too_large, and 1 MiB of NUL
  // bytes also gives too_large, which shows the size is checked before the content.
  const Case cases[] = {
      {"   \t\r\n", no_usable},
      {"", no_usable},
      {"\xff\xfe", no_usable},
      {"abc\xc3", no_usable},
      {"to\x01ken", no_usable},
      {"to\tken", no_usable},
      {"token\x7f", no_usable},
      {"to\u0085ken", no_usable},
      {std::string("tok\0en", 6), no_usable},
      {std::string(kTokenFileLimit + 1, 't'), too_large},
      {std::string(1 << 20, '\0'), too_large},
  };
  testing::FakeApp app(dir.path());
  for (const auto& c : cases) {
    write_bytes(file, c.bytes);
    // The capture is made again for each case, so each case's lines are counted on their own.
    log::ScopedCapture log;
    EXPECT_EQ(load_token(app), std::nullopt) << c.bytes.substr(0, 40);
    EXPECT_EQ(log.lines(), std::vector{c.warning}) << c.bytes.substr(0, 40);
  }

  // Only the first bytes of a huge file are read.
  ASSERT_EQ(::truncate(file.c_str(), 200LL << 20), 0);
  log::ScopedCapture log;
  EXPECT_EQ(load_token(app), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector{too_large});
}

// Where the keyring cannot be reached, a sealed token stays sealed.
TEST(LoadToken, ASealedFormWithoutTheKeyringGivesNoneAndOneWarning) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  // The leading bytes start with NUL, which the plain form rejects as no_usable; the keyring
  // warning therefore shows that load_token read these bytes as the sealed form.
  write_bytes(dir / "runtime_token.txt", std::string("\0VTK\x01", 5) + std::string(60, 'x'));
  log::ScopedCapture log;
  EXPECT_EQ(load_token(app), std::nullopt);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The reason in parentheses varies, so only the start and end of the line are checked.
  EXPECT_TRUE(lines[0].starts_with("WARN velmora_desktop_lib: the user's keyring cannot be reached ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("): the saved runtime token stays sealed")) << lines[0];
}

TEST(LoadToken, MissingUnreadableOrUnresolvableIsNoToken) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  EXPECT_EQ(load_token(app), std::nullopt);
  // A directory at the token path cannot be read as a file, and it still gives no token.
  fs::create_directory(dir / "runtime_token.txt");
  EXPECT_EQ(load_token(app), std::nullopt);
  EXPECT_EQ(load_token(testing::FakeApp(std::nullopt)), std::nullopt);
}

TEST(SaveToken, WritesTheTrimmedTokenOwnerOnly) {
  testing::TempDir dir;
  const fs::path config = dir / "parent" / "ru.velmora.desktop";
  testing::FakeApp app(config);
  // With a umask of 0 nothing is masked, so the 0600 and 0700 checked below show the exact modes
  // that save_token asks for; the old umask is restored before any ASSERT can return.
  const mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's umask
  auto saved = save_token(app, "  tok en \n");
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_bytes(config / "runtime_token.txt"), "tok en");
  EXPECT_EQ(mode_of(config / "runtime_token.txt"), 0600u);
  EXPECT_EQ(mode_of(config), 0700u);
  // Every directory that save_token creates, not only the last one, gets 0700.
  EXPECT_EQ(mode_of(dir / "parent"), 0700u);
  EXPECT_EQ(load_token(app), "tok en");
}

TEST(SaveToken, ReplacesAnExistingFileAndNarrowsItsMode) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  const fs::path file = dir / "runtime_token.txt";
  write_bytes(file, "an older and much longer token\n");
  // Starting at 0644 shows that a save narrows the mode of an existing file instead of keeping it.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(save_token(app, "new"));
  EXPECT_EQ(read_bytes(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

// No keyring in reach: plain text that only the user can read, and one warning that says so.
TEST(SaveToken, WithoutAKeyringWritesPlainTextAndOneWarning) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  log::ScopedCapture log;
  ASSERT_TRUE(save_token(app, "tok-plain"));
  EXPECT_EQ(read_bytes(dir / "runtime_token.txt"), "tok-plain");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "WARN velmora_desktop_lib: the user's keyring cannot keep the runtime token's key ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("): the token is stored as plain text that only the user can read"))
      << lines[0];
  // The warning must never contain the token.
  EXPECT_EQ(lines[0].find("tok-plain"), std::string::npos);
}

TEST(SaveToken, AnEmptyTokenIsWrittenAndReadsAsNone) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  // The token trims to nothing, so an empty file is written, and loading it gives no token.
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
  // Each error has the form "op path: message (os error N)": mkdir under a regular file fails with
  // ENOTDIR, a config dir that is a file fails with EEXIST, and a directory at the token path
  // fails on write with EISDIR.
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
  // SIGXFSZ is ignored so that going over the size limit makes the write fail with EFBIG instead
  // of killing the test process.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_token(app, "a-much-longer-token");
  // The limit and the signal are restored before the ASSERTs, because an ASSERT that fails returns
  // early.
  setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "write " + (dir / "runtime_token.txt").string() + ": File too large (os error 27)");
  // The old token is intact, so the new bytes were not written into the token file itself.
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
  // The link's target keeps its content and its 0644 mode; only the link is replaced, by a regular
  // file.
  EXPECT_EQ(read_bytes(dir / "elsewhere"), "keep me");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir / "cfg" / "runtime_token.txt"));
  EXPECT_EQ(read_bytes(dir / "cfg" / "runtime_token.txt"), "tok");
  EXPECT_EQ(mode_of(dir / "cfg" / "runtime_token.txt"), 0600u);
}

// Runs `load` on a thread of its own; false when it has not returned within a few seconds.
bool returns_soon(const std::function<void()>& load) {
  // The detached thread shares ownership of the promise, so set_value stays valid even after the
  // wait times out and this function has returned.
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

  // Opening a FIFO for reading blocks until a writer appears, so a load that opens the file
  // without checking its type would hang here.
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
  // A link to a regular file that holds a token still gives no token, so load_token does not
  // follow links.
  fs::create_symlink(dir / "target", file);
  EXPECT_EQ(load_token(app), std::nullopt);
}

TEST(RemoveToken, RemovesTheFileAndIgnoresEveryFailure) {
  testing::TempDir dir;
  testing::FakeApp app(dir.path());
  ASSERT_TRUE(save_token(app, "tok"));
  // The first call removes the saved file; the calls that follow must not throw for a missing
  // file, a missing config dir or a directory.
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
