// The token file sealed under the user's keyring: each step runs in a program of its own on a
// session bus with a keyring daemon of its own (or none), as a user's session would give it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/runtime/token_store.h"
#include "support/temp_dir.h"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;

// The keyring a step finds.
enum class Keyring {
  // Each state is produced by `run`. Unlocked pipes a password into the daemon's unlock. Locked
  // starts the daemon without unlocking it. NoBus points the session bus at a socket path that
  // does not exist.
  Unlocked,  // a keyring daemon unlocked with the login password
  Locked,    // a keyring daemon whose keyring stays locked: no prompt can be shown
  NoBus,     // no session bus at all
};

// Filled by `run`. Warnings come only from standard error lines carrying both the library's log
// head and " WARN ".
struct Outcome {
  std::vector<std::string> out;       // the probe's lines
  std::vector<std::string> warnings;  // the program's warnings, messages only
  std::string err;                    // the whole standard error stream
};

// Single quotes make the shell pass each word as one argument, spaces included.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Splits on '\n' without keeping it, and a final newline adds no empty line. For example,
// "a\n\nb\n" gives {"a", "", "b"} and "" gives {}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode, so the bytes land unchanged; any existing file is truncated.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A user's home with the keyring's files, and the configuration folder the token file is in.
class KeyringTest : public ::testing::Test {
 protected:
  // Without the three tools nothing here can run, so the test is skipped rather than failed.
  void SetUp() override {
    if (std::system("command -v dbus-run-session gnome-keyring-daemon secret-tool >/dev/null") != 0)
      GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and secret-tool (scripts/bootstrap)";
    // The base directory standard expects XDG_RUNTIME_DIR to be owned by the user with mode 0700.
    fs::create_directories(home() / "run");
    fs::permissions(home() / "run", fs::perms::owner_all);
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path config() const { return dir_ / "config"; }
  // The token file the probe's save and load steps work on.
  fs::path file() const { return config() / kTokenFileName; }

  // Runs `command` (words, each quoted) with the keyring in `state`.
  Outcome run(Keyring state, const std::vector<std::string>& command) {
    // DISPLAY and WAYLAND_DISPLAY are removed so no prompt can appear. HOME and the XDG folders
    // point into the temporary dir, so the keyring's files stay out of the real user's home.
    std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quoted(home().string()) +
                       " XDG_DATA_HOME=" + quoted((home() / "data").string()) +
                       " XDG_RUNTIME_DIR=" + quoted((home() / "run").string()) +
                       " VELMORA_LOG=warn VELMORA_LOG_STYLE=never ";
    // In both daemon cases, `exec "$@"` runs the command inside the same bus session, and the
    // trailing "sh " fills $0 so the quoted words become "$@".
    switch (state) {
      case Keyring::Unlocked:
        line +=
            "dbus-run-session -- sh -c 'printf %s login-password | gnome-keyring-daemon --unlock "
            "--components=secrets >/dev/null && exec \"$@\"' sh ";
        break;
      case Keyring::Locked:
        line +=
            "dbus-run-session -- sh -c 'gnome-keyring-daemon --daemonize --components=secrets >/dev/null "
            "&& exec \"$@\"' sh ";
        break;
      case Keyring::NoBus:
        line += "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ";
        break;
    }
    for (const auto& word : command) line += quoted(word) + " ";
    // Standard error goes to a file, so the pipe carries only standard output. The file is read
    // after pclose, once the command has ended.
    const fs::path err = dir_ / "stderr";
    line += "2>" + quoted(err.string());
    Outcome outcome;
    std::string out;
    // If popen fails, `out` stays empty and `outcome.out` has no lines.
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buffer[4096];
      while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    outcome.out = lines_of(out);
    outcome.err = read_bytes(err);
    // The warning text is what follows the log head on the line.
    for (const auto& l : lines_of(outcome.err)) {
      constexpr std::string_view kHead = " velmora_desktop_lib] ";
      if (const auto at = l.find(kHead); at != std::string::npos && l.find(" WARN ") != std::string::npos)
        outcome.warnings.push_back(l.substr(at + kHead.size()));
    }
    return outcome;
  }

  // All steps run in one program, in order. Judging by the tests, each step prints one line on
  // standard output, so out[i] answers step i.
  Outcome probe(Keyring state, const std::vector<std::string>& steps) {
    std::vector<std::string> command{VELMORA_TOKEN_PROBE};
    command.insert(command.end(), steps.begin(), steps.end());
    return run(state, command);
  }

  Outcome save(Keyring state, const std::string& token) { return probe(state, {"save", config(), token}); }
  Outcome load(Keyring state) { return probe(state, {"load", config()}); }

  // Holds home/, config/, stderr and the altered-seal folders for one test.
  testing::TempDir dir_;
};

// Distinctive enough that a search for it in the file or on standard error proves it never appears
// there in the clear.
constexpr const char* kToken = "tok-3f9a1c-keep-me-secret";

// Checks that the saved file does not hold the token in the clear, starts with the seal's header
// and is readable by the owner only.
TEST_F(KeyringTest, TheFileHoldsASealThatOnlyTheKeyringOpens) {
  const auto saved = save(Keyring::Unlocked, kToken);
  EXPECT_EQ(saved.out, std::vector<std::string>{"saved"}) << saved.err;
  const std::string bytes = read_bytes(file());
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  // Five bytes: the four-byte mark and the version byte, as laid out in the altered-seal test
  // below.
  EXPECT_TRUE(bytes.starts_with(std::string_view("\0VTK\x01", 5)));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits, so any of them would also fail the
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another session of the same user opens it; the keyring's item names the application only.
  const auto loaded = load(Keyring::Unlocked);
  EXPECT_EQ(loaded.out, std::vector<std::string>{std::string("token: ") + kToken}) << loaded.err;
  const auto items =
      run(Keyring::Unlocked, {"secret-tool", "search", "--all", "purpose", "runtime token key"});
  // Exactly one item with this label must exist.
  EXPECT_EQ(std::count(items.out.begin(), items.out.end(), "label = VELMORA"), 1)
      << ::testing::PrintToString(items.out);
  EXPECT_NE(std::find(items.out.begin(), items.out.end(), "schema = ru.velmora.desktop"), items.out.end())
      << ::testing::PrintToString(items.out);

  // A second save keeps the one key.
  EXPECT_EQ(save(Keyring::Unlocked, "tok-2").out, std::vector<std::string>{"saved"});
  // The second save reuses the key, and the search below must still find a single item.
  EXPECT_EQ(load(Keyring::Unlocked).out, std::vector<std::string>{"token: tok-2"});
  const auto again =
      run(Keyring::Unlocked, {"secret-tool", "search", "--all", "purpose", "runtime token key"});
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), "label = VELMORA"), 1);
  // Neither the first save nor the first load may warn or write the token to standard error.
  for (const auto& o : {saved, loaded}) {
    EXPECT_EQ(o.warnings, std::vector<std::string>());
    EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
  }
}

// A file of plain text is loaded as the token, newline dropped. The following save rewrites it
// sealed, and the last load opens that seal.
TEST_F(KeyringTest, APlainFileIsReadAndSealedAtTheNextSave) {
  fs::create_directories(config());
  write_bytes(file(), std::string(kToken) + "\n");
  const auto steps = probe(Keyring::Unlocked, {"load", config(), "save", config(), kToken, "load", config()});
  EXPECT_EQ(steps.out, (std::vector<std::string>{std::string("token: ") + kToken, "saved",
                                                 std::string("token: ") + kToken}))
      << steps.err;
  // After the save the token no longer stands in the file in the clear.
  EXPECT_EQ(read_bytes(file()).find(kToken), std::string::npos);
}

// Without a keyring the token is kept as before, as plain text only the user can read, and a
// warning says so; it still loads.
TEST_F(KeyringTest, WithoutAKeyringTheTokenIsPlainTextAndOneWarningSaysSo) {
  // Both states fall back to plain text. The file is removed at the end of each pass, so the
  // second state starts without one.
  for (const Keyring state : {Keyring::NoBus, Keyring::Locked}) {
    const auto saved = save(state, kToken);
    EXPECT_EQ(saved.out, std::vector<std::string>{"saved"}) << saved.err;
    ASSERT_EQ(saved.warnings.size(), 1u) << saved.err;
    EXPECT_TRUE(saved.warnings[0].starts_with("the user's keyring cannot keep the runtime token's key ("))
        << saved.warnings[0];
    EXPECT_TRUE(
        saved.warnings[0].ends_with("): the token is stored as plain text that only the user can read"))
        << saved.warnings[0];
    EXPECT_EQ(saved.err.find(kToken), std::string::npos) << saved.err;
    // The whole file is the token, with no trailing newline.
    EXPECT_EQ(read_bytes(file()), kToken);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Even as plain text, the file is readable by the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load(state).out, std::vector<std::string>{std::string("token: ") + kToken});
    fs::remove(file());
  }
}

// Removing the key with secret-tool leaves a seal that no longer opens.
TEST_F(KeyringTest, ASealWhoseKeyIsGoneIsNoTokenAndAWarning) {
  ASSERT_EQ(save(Keyring::Unlocked, kToken).out, std::vector<std::string>{"saved"});
  run(Keyring::Unlocked, {"secret-tool", "clear", "purpose", "runtime token key"});
  const auto loaded = load(Keyring::Unlocked);
  EXPECT_EQ(loaded.out, std::vector<std::string>{"none"});
  EXPECT_EQ(loaded.warnings,
            std::vector<std::string>{
                "the key of the saved runtime token is no longer in the user's keyring: sign in again"});

  // A key made since does not open the old seal either.
  const std::string old_seal = read_bytes(file());
  ASSERT_EQ(save(Keyring::Unlocked, "tok-new").out, std::vector<std::string>{"saved"});
  // Restoring the old seal after a new key was made gives a mismatching key id, which yields the
  // same warning.
  write_bytes(file(), old_seal);
  EXPECT_EQ(load(Keyring::Unlocked).warnings, loaded.warnings);

  // Nor does a locked keyring, and it says why.
  const auto locked = load(Keyring::Locked);
  EXPECT_EQ(locked.out, std::vector<std::string>{"none"});
  ASSERT_EQ(locked.warnings.size(), 1u) << locked.err;
  EXPECT_EQ(
      locked.warnings[0],
      "the user's keyring cannot be reached (the keyring is locked): the saved runtime token stays sealed");
}

TEST_F(KeyringTest, AnAlteredSealIsNoTokenAndAWarning) {
  ASSERT_EQ(save(Keyring::Unlocked, kToken).out, std::vector<std::string>{"saved"});
  const std::string seal = read_bytes(file());
  // Mark (4), version (1), key id (8), nonce (12), the token, tag (16).
  const std::size_t token_at = 25, tag_at = seal.size() - 16;
  struct Case {
    const char* name;
    std::size_t flip;  // the byte changed; npos: cut short instead
    const char* warning;
  };
  const char* kAltered = "the saved runtime token was altered and cannot be opened: sign in again";
  const char* kGone = "the key of the saved runtime token is no longer in the user's keyring: sign in again";
  const char* kUnreadable = "the saved runtime token is in a form that cannot be read: sign in again";
  // Which warning fires depends on the field damaged. The version byte (4) gives unreadable, the
  // first key id byte (5) gives gone, and the nonce, token, tag or a missing last byte give
  // altered.
  const Case cases[] = {
      {"version", 4, kUnreadable},    {"key id", 5, kGone},
      {"nonce", 13, kAltered},        {"token", token_at + 3, kAltered},
      {"tag", tag_at + 15, kAltered}, {"cut short", std::string::npos, kAltered},
  };
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string altered = seal;
    if (cases[i].flip == std::string::npos)
      altered.resize(altered.size() - 1);
    else
      altered[cases[i].flip] = static_cast<char>(altered[cases[i].flip] ^ 0x01);
    // Each case gets its own folder. That way a single probe run loads them all in order, and
    // out[i] and warnings[i] match cases[i].
    const fs::path dir = dir_ / ("altered-" + std::to_string(i));
    fs::create_directories(dir);
    write_bytes(dir / kTokenFileName, altered);
    steps.insert(steps.end(), {"load", dir.string()});
  }
  const auto loaded = probe(Keyring::Unlocked, steps);
  // Checked first so the indexing below stays in range.
  ASSERT_EQ(loaded.out.size(), std::size(cases)) << loaded.err;
  ASSERT_EQ(loaded.warnings.size(), std::size(cases)) << loaded.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(loaded.out[i], "none") << cases[i].name;
    EXPECT_EQ(loaded.warnings[i], cases[i].warning) << cases[i].name;
  }
}

}  // namespace
}  // namespace velmora::runtime
