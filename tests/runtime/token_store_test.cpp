#include "commands/runtime/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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
