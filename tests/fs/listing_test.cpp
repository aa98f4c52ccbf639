/*
 * Tests the directory listing and stat commands: the ordering rule of `sort_file_entries`, the
 * time conversion of `to_unix_ms`, `fs_list` and `fs_stat` run against real temporary directories,
 * and the two JSON forms of their records. The helpers turn name/directory pairs into `FileEntry`
 * lists and pull the names back out, so expectations compare as plain string vectors. The async
 * commands are awaited with `run_sync`; errors come back as text made of the path, the OS message
 * and the errno. `call_command` runs the same commands by name and returns their JSON text, and
 * `EnvGuard` points HOME at the temporary directory where "~" must resolve there.
 */
#include "commands/fs/listing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/page/registry.h"
#include "support/command_call.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "util/record.h"

namespace velmora::fs {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::run_sync;
using testing::TempDir;

// The temporary stream is flushed and closed at the end of the full expression, so the file is
// complete before the next statement reads or stats it.
void put(const stdfs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each entry's `is_file` is the opposite of `is_dir` and `is_symlink` stays false; the sort tests
// look only at names and these flags.
std::vector<FileEntry> entries(std::initializer_list<std::pair<const char*, bool>> names) {
  std::vector<FileEntry> out;
  for (const auto& [name, is_dir] : names) {
    FileEntry e;
    e.name = name;
    e.is_dir = is_dir;
    e.is_file = !is_dir;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> names(const std::vector<FileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

struct SortCase {
  const char* what;
  std::vector<FileEntry> listed;
  std::vector<std::string> sorted;
};

// Directories come first, then the rest by lower-cased bytes, with ties keeping their listing
// order. In "mixed", "alpha" sorts before "Zeta" because "zeta" is compared, and "_notes" precedes
// "Alpha.txt" because '_' (0x5F) is below 'a' (0x61).
TEST(SortFileEntries, DirectoriesFirstThenLowerCasedBytes) {
  const SortCase cases[] = {
      {"mixed",
       entries({{"b.txt", false}, {"Zeta", true}, {"Alpha.txt", false}, {"alpha", true}, {"_notes", false}}),
       {"alpha", "Zeta", "_notes", "Alpha.txt", "b.txt"}},
      {"equal after lower-casing keep the listing order",
       entries({{"b", false}, {"B", false}, {"a", true}}),
       {"a", "b", "B"}},
      {"the other way round", entries({{"B", false}, {"b", false}}), {"B", "b"}},
      {"digits, underscore, letters, then non-ASCII",
       entries({{"é", false}, {"a", false}, {"_", false}, {"9", false}}),
       {"9", "_", "a", "é"}},
      // A final capital sigma lowers to ς (CF 82), which sorts before σ (CF 83).
      {"final sigma", entries({{"ασ", false}, {"ΑΣ", false}}), {"ΑΣ", "ασ"}},
      {"sigma before a letter is not final", entries({{"ΑΣΑ", false}, {"ασα", false}}), {"ΑΣΑ", "ασα"}},
      {"sigma before punctuation is final", entries({{"ασ.", false}, {"ΑΣ.", false}}), {"ΑΣ.", "ασ."}},
      // İ lowers to i and a combining dot: after "ia" rather than equal to "i".
      {"full mapping", entries({{"İ", false}, {"ia", false}, {"i", false}}), {"i", "ia", "İ"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `cases` is const, so each case is sorted in a copy.
    auto list = c.listed;
    sort_file_entries(list);
    EXPECT_EQ(names(list), c.sorted);
  }
}

// A link whose `is_dir` is false sorts among the files, so "a-link" lands between the directory
// "z" and "b".
TEST(SortFileEntries, LinksSortWithTheEntriesThatAreNotDirectories) {
  auto list = entries({{"b", false}, {"a-link", false}, {"z", true}});
  list[1].is_file = false;
  list[1].is_symlink = true;
  sort_file_entries(list);
  EXPECT_EQ(names(list), (std::vector<std::string>{"z", "a-link", "b"}));
}

// Milliseconds are seconds times 1000 plus nanos / 1'000'000, truncated: 1'700'000'000 s and
// 123'456'789 ns give 1'700'000'000'123. Any negative seconds give nullopt, and the largest
// seconds value gives the largest millisecond value instead of wrapping.
TEST(ToUnixMs, RoundsDownAndHasNoneBefore1970) {
  const struct {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {0, 1'000'000, 1},
      {1, 999'999'999, 1999},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 999'999'999, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_unix_ms(c.seconds, c.nanos), c.ms) << c.seconds << "s " << c.nanos << "ns";
}

TEST(FsList, ListsEachEntryAsItIs) {
  TempDir dir;
  put(dir / "file.txt", "12345");
  stdfs::create_directory(dir / "sub");
  stdfs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  // The first timespec is the access time, left as it is by UTIME_OMIT; the second sets the
  // modification time, which should read back as 1'700'000'000'250 ms.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file.txt").c_str(), times, 0), 0);

  auto listed = run_sync(fs_list(dir.str()));
  ASSERT_TRUE(listed) << listed.error();
  // Only "sub" counts as a directory: the link to it and the dangling link are reported as links
  // and sort among the files, so `fs_list` does not follow links.
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"sub", "dangling", "file.txt", "link-to-sub"}));
  const auto& sub = (*listed)[0];
  EXPECT_TRUE(sub.is_dir);
  EXPECT_FALSE(sub.is_file || sub.is_symlink);
  EXPECT_EQ(sub.path, dir.str() + "/sub");
  const auto& file = (*listed)[2];
  EXPECT_TRUE(file.is_file);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.modified_ms, 1'700'000'000'250);
  for (const auto* link : {&(*listed)[1], &(*listed)[3]}) {
    SCOPED_TRACE(link->name);
    EXPECT_TRUE(link->is_symlink);
    EXPECT_FALSE(link->is_dir || link->is_file);
  }
}

// Long listings are inspected on several threads at once: each entry still gets its own status,
// and the order is the listing's own.
TEST(FsList, ALongListingGivesEachEntryItsOwnStatus) {
  // Ten thousand entries, so that the listing is big enough to be inspected in parallel.
  TempDir dir;
  constexpr int kEntries = 10'000;
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "e" + std::to_string(i);
    // Every thousandth index (e999, e1999, …) is a directory, ten in all, and each file holds i %
    // 13 bytes, so every entry's status can be checked against its own name.
    if (i % 1000 == 999)
      stdfs::create_directory(dir / name);
    else
      put(dir / name, std::string(static_cast<std::size_t>(i % 13), 'x'));
  }
  auto listed = run_sync(fs_list(dir.str()));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kEntries));
  // Sorting a copy and comparing names shows that `fs_list` already returns entries in
  // `sort_file_entries` order.
  std::vector<FileEntry> expected = *listed;
  sort_file_entries(expected);
  EXPECT_EQ(names(*listed), names(expected));
  int dirs = 0;
  for (const auto& e : *listed) {
    SCOPED_TRACE(e.name);
    // Names are "e" followed by the index, so dropping the first character gives i back.
    const int i = std::stoi(e.name.substr(1));
    EXPECT_EQ(e.path, dir.str() + "/" + e.name);
    EXPECT_EQ(e.is_dir, i % 1000 == 999);
    EXPECT_EQ(e.is_file, !e.is_dir);
    if (e.is_file) {
      EXPECT_EQ(e.size, static_cast<std::uint64_t>(i % 13));
    }
    dirs += e.is_dir;
  }
  EXPECT_EQ(dirs, kEntries / 1000);
}

TEST(FsList, JoinsPathsWithOneSeparator) {
  TempDir dir;
  put(dir / "a", "");
  EnvGuard home("HOME", dir.str());
  // The home shorthand, a path with a trailing slash, and one without must all join to dir + "/a"
  // with no doubled separator.
  for (const std::string& path : {std::string("~"), dir.str() + "/", dir.str()}) {
    SCOPED_TRACE(path);
    auto listed = run_sync(fs_list(path));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].path, dir.str() + "/a");
  }
}

TEST(FsList, EmptyDirectoryAndErrors) {
  TempDir dir;
  stdfs::create_directory(dir / "empty");
  put(dir / "file", "x");
  EXPECT_EQ(run_sync(fs_list((dir / "empty").string())).value().size(), 0u);
  EXPECT_EQ(testing::call_command("fs_list", {{"path", (dir / "empty").string()}}), "[]");
  // Errors read "path: message (os error N)"; here 20 is ENOTDIR and 2 is ENOENT.
  EXPECT_EQ(run_sync(fs_list((dir / "file").string())).error(),
            (dir / "file").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(run_sync(fs_list((dir / "none").string())).error(),
            (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST(FsList, InvalidNamesAreShownWithReplacementCharacters) {
  TempDir dir;
  // The name holds the byte 0xFF, which is not valid UTF-8; both the name and the joined path must
  // show U+FFFD (EF BF BD) in its place.
  put(dir /
          "a\xff"
          "b",
      "");
  auto listed = run_sync(fs_list(dir.str()));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ((*listed)[0].path, dir.str() +
                                   "/a\xEF\xBF\xBD"
                                   "b");
}

TEST(FsStat, FollowsLinksButReportsTheLinkItself) {
  TempDir dir;
  stdfs::create_directory(dir / "sub");
  stdfs::create_directory_symlink(dir / "sub", dir / "link");
  stdfs::create_symlink(dir / "gone", dir / "dangling");
  put(dir / "ro.txt", "abc");
  // Owner and group read only, no write bit, so `readonly` must be true.
  stdfs::permissions(dir / "ro.txt", stdfs::perms::owner_read | stdfs::perms::group_read);
  // A modification time 1000 s before 1970, so `modified_ms` must be null.
  const timespec before1970[2] = {{0, UTIME_OMIT}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "ro.txt").c_str(), before1970, 0), 0);

  // Stat through the link follows it: `is_dir`, size and time are the target's, yet `is_symlink`
  // is set and `path` stays the link's own.
  auto through = run_sync(fs_stat((dir / "link").string()));
  auto direct = run_sync(fs_stat((dir / "sub").string()));
  ASSERT_TRUE(through && direct);
  EXPECT_TRUE(through->is_dir);
  EXPECT_FALSE(through->is_file);
  EXPECT_TRUE(through->is_symlink);
  EXPECT_FALSE(direct->is_symlink);
  EXPECT_EQ(through->size, direct->size);
  EXPECT_EQ(through->modified_ms, direct->modified_ms);
  EXPECT_EQ(through->path, (dir / "link").string());

  auto ro = run_sync(fs_stat((dir / "ro.txt").string()));
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->is_file);
  EXPECT_TRUE(ro->readonly);
  EXPECT_EQ(ro->size, 3u);
  EXPECT_EQ(ro->modified_ms, std::nullopt);
  EXPECT_FALSE(direct->readonly);

  // Unlike `fs_list`, which reports a dangling link as a link, `fs_stat` follows it and fails with
  // ENOENT.
  EXPECT_EQ(run_sync(fs_stat((dir / "dangling").string())).error(),
            (dir / "dangling").string() + ": No such file or directory (os error 2)");
}

TEST(FsStat, HomePathEndsWithTheSeparator) {
  TempDir dir;
  EnvGuard home("HOME", dir.str());
  auto stat = run_sync(fs_stat("~"));
  ASSERT_TRUE(stat);
  // The home shorthand keeps a trailing separator, as `expand_tilde` gives it.
  EXPECT_EQ(stat->path, dir.str() + "/");
  EXPECT_TRUE(stat->is_dir);
}

// `ordered_json` keeps keys in insertion order, so this yields the order in which they were
// written.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The page gets each record in field order, the service the same values with sorted keys.
TEST(FileRecordForms, SameValuesDifferentKeyOrder) {
  TempDir dir;
  put(dir / "f", "xyz");
  stdfs::create_directory(dir / "d");
  stdfs::create_symlink(dir / "f", dir / "l");

  auto stat_text = testing::call_command("fs_stat", {{"path", (dir / "l").string()}});
  ASSERT_TRUE(stat_text) << stat_text.error();
  // The command's text has the keys in struct field order.
  EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(*stat_text)),
            (std::vector<std::string>{"path", "is_dir", "is_file", "is_symlink", "size", "modified_ms",
                                      "readonly"}));
  // `nlohmann::json` keeps object keys sorted, so the generic form compares equal by value but
  // dumps starting with "is_dir".
  const json generic_stat = util::record_json(run_sync(fs_stat((dir / "l").string())).value());
  EXPECT_EQ(json::parse(*stat_text), generic_stat);
  EXPECT_EQ(generic_stat.dump().substr(0, 10), R"({"is_dir":)");

  auto list_text = testing::call_command("fs_list", {{"path", dir.str()}});
  ASSERT_TRUE(list_text) << list_text.error();
  const auto ordered = nlohmann::ordered_json::parse(*list_text);
  ASSERT_EQ(ordered.size(), 3u);
  for (const auto& entry : ordered)
    EXPECT_EQ(keys_in_order(entry), (std::vector<std::string>{"name", "path", "is_dir", "is_file",
                                                              "is_symlink", "size", "modified_ms"}));
  EXPECT_EQ(json::parse(*list_text), util::records_json<FileEntry>(run_sync(fs_list(dir.str())).value()));
}

TEST(FileRecordForms, NullTimeInBothForms) {
  // Aggregate order: path, is_dir, is_file, is_symlink, size, modified_ms, readonly; an empty time
  // is written as null.
  FileStat stat{"/x", false, true, false, 7, std::nullopt, true};
  EXPECT_EQ(
      util::record_json(stat).dump(),
      R"({"is_dir":false,"is_file":true,"is_symlink":false,"modified_ms":null,"path":"/x","readonly":true,"size":7})");
}

}  // namespace
}  // namespace velmora::fs
