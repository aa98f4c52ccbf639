/*
 * Checks the logger's pieces one by one: the filter parsed from a directive spec, tested through a
 * table of level and target probes, its highest level and its message expression, the text of a
 * line head, the write-style variable and the settings built from both variables. One test
 * installs the process-wide logger from the environment and reads its stderr. The rest record
 * through ScopedCapture, which also shows how texts from outside are made valid UTF-8 and cut to
 * their first KiB.
 */
#include "util/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/utf8.h"

namespace velmora::log {
namespace {

// A target outside the program's prefix, so directives naming velmora_desktop_lib do not reach it.
constexpr std::string_view kOther = "another_program::client";

// One spec, the warnings its parse must give, and the answer expected for each of five probes.
struct FilterCase {
  const char* spec;
  std::vector<std::string> warnings;
  // Expected pass/fail per (level, target) probe below.
  bool shell_debug, shell_info, ws_debug, other_info, other_error;
};

// The level name probes use the program's two targets and one foreign target.
const FilterCase kCases[] = {
    {"info", {}, false, true, false, true, true},
    {"", {}, false, false, false, false, true},
    {"velmora_desktop_lib=debug", {}, true, true, true, false, false},
    {"info,foo=loud", {"invalid logging spec 'loud'"}, false, true, false, true, true},
    {"info/a/b", {"invalid logging spec 'info/a/b' (too many '/'s)"}, false, false, false, false, true},
    {"info,debug", {}, true, true, true, true, true},
    {"debug,info", {}, false, true, false, true, true},
    {"WARN,velmora_desktop_lib::wsclient=Trace", {}, false, false, true, false, true},
    {"error,velmora_desktop_lib", {}, true, true, true, false, true},
    {"error,velmora_desktop_lib=", {}, true, true, true, false, true},
    {" info , , velmora_desktop_lib = debug ", {}, false, true, false, true, true},
    {"velmora_desktop_lib=debug=x",
     {"invalid logging spec 'velmora_desktop_lib=debug=x'"},
     false,
     false,
     false,
     false,
     true},
    {"off", {}, false, false, false, false, false},
    {"foo=loud", {"invalid logging spec 'loud'"}, false, false, false, false, true},
    {"velmora_desktop_lib=info,velmora_desktop_lib=trace", {}, true, true, true, false, false},
};

TEST(LogFilter, DirectivesTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    std::vector<std::string> warnings;
    // In the table, a later directive wins ("debug,info" gives info) and an empty spec enables
    // only errors. A bad level drops just that directive with a warning, while a spec with two
    // slashes falls back to errors only.
    Filter f = Filter::parse(c.spec, &warnings);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(f.enabled(Level::Debug, kProgramTarget), c.shell_debug);
    EXPECT_EQ(f.enabled(Level::Info, kProgramTarget), c.shell_info);
    EXPECT_EQ(f.enabled(Level::Debug, kWsclientTarget), c.ws_debug);
    EXPECT_EQ(f.enabled(Level::Info, kOther), c.other_info);
    EXPECT_EQ(f.enabled(Level::Error, kOther), c.other_error);
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  // Error plus a debug directive reports Debug: the most verbose directive counts, not the first.
  EXPECT_EQ(Filter::parse("error,velmora_desktop_lib=debug").max_level(), Level::Debug);
  // An empty spec reports Error, matching the errors-only row of the table.
  EXPECT_EQ(Filter::parse("").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
}

TEST(LogFilter, RegexMustMatchTheMessage) {
  std::vector<std::string> warnings;
  // The text after the slash is a regular expression that the message must match.
  Filter f = Filter::parse("info/conn.*ed", &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(f.matches(Level::Info, kProgramTarget, "runtime connected"));
  EXPECT_FALSE(f.matches(Level::Info, kProgramTarget, "runtime idle"));
  // The level is checked too: a matching message at Debug still fails under info.
  EXPECT_FALSE(f.matches(Level::Debug, kProgramTarget, "connected"));

  // An unbalanced parenthesis gives one warning, and the expression is dropped.
  Filter bad = Filter::parse("info/(", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("invalid regex filter - ")) << warnings[0];
  // The directives still apply without the expression.
  EXPECT_TRUE(bad.matches(Level::Info, kProgramTarget, "anything"));
}

TEST(LogFormat, LineHeadAndColour) {
  // The level is padded to five characters, so INFO is followed by two blanks and ERROR by one.
  EXPECT_EQ(format_line(Level::Info, kProgramTarget, "message", false, 1797405905),
            "[2026-12-16T07:25:05Z INFO  velmora_desktop_lib] message");
  EXPECT_EQ(format_line(Level::Error, kWsclientTarget, "x", false, 0),
            "[1970-01-01T00:00:00Z ERROR velmora_desktop_lib::wsclient] x");
  // With colour on, the padded level follows an ANSI colour sequence.
  const auto coloured = format_line(Level::Warn, kProgramTarget, "m", true, 0);
  EXPECT_NE(coloured.find("\x1b[33mWARN "), std::string::npos) << coloured;
}

TEST(LogStyle, Variable) {
  // An unset or unknown value gives Auto.
  EXPECT_EQ(parse_write_style(nullptr), WriteStyle::Auto);
  EXPECT_EQ(parse_write_style("always"), WriteStyle::Always);
  EXPECT_EQ(parse_write_style("never"), WriteStyle::Never);
  EXPECT_EQ(parse_write_style("sometimes"), WriteStyle::Auto);
}

TEST(LogSettings, UnsetOrUnreadableFilterMeansInfo) {
  // The second value is not valid UTF-8: it is treated like an unset variable, with no warning.
  for (const char* value : {static_cast<const char*>(nullptr), "\xff=debug"}) {
    SCOPED_TRACE(value ? value : "unset");
    std::vector<std::string> warnings;
    const Settings settings = settings_from(value, nullptr, &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(settings.filter.enabled(Level::Info, kOther));
    EXPECT_FALSE(settings.filter.enabled(Level::Debug, kProgramTarget));
    EXPECT_EQ(settings.style, WriteStyle::Auto);
  }
  // The second argument sets the style independently of the filter.
  EXPECT_EQ(settings_from("debug", "never").style, WriteStyle::Never);
}

// The only test that installs the process-wide logger, so it finds none installed.
TEST(LogInstall, FromEnvironmentThenSecondIsIgnored) {
  ::setenv(kFilterVariable, "velmora_desktop_lib=debug", 1);
  ::setenv(kStyleVariable, "never", 1);
  testing::internal::CaptureStderr();
  // The first install succeeds and applies the filter and style variables set above.
  EXPECT_TRUE(init_from_env());
  debug(kProgramTarget, "visible {}", 1);
  // "tr\xc3" ends inside a character, so the line must show U+FFFD in its place.
  warn(kProgramTarget, "cut {}", "tr\xc3");
  trace(kProgramTarget, "hidden");
  // Trace is below the debug directive, and the foreign target is named by no directive, so
  // neither line may appear.
  error(kOther, "foreign");
  ::setenv(kFilterVariable, "bogus=loud", 1);
  // The second install fails, yet its spec is still parsed, and its warning reaches stderr.
  EXPECT_FALSE(init_from_env());
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" DEBUG velmora_desktop_lib] visible 1\n"), std::string::npos) << out;
  // Text from outside cut inside a character is written valid.
  EXPECT_NE(out.find(" WARN  velmora_desktop_lib] cut tr\uFFFD\n"), std::string::npos) << out;
  EXPECT_TRUE(util::is_valid_utf8(out));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("foreign"), std::string::npos);
  // The second logger is discarded without a message of its own; its directives are still checked.
  EXPECT_NE(out.find("warning: invalid logging spec 'loud', ignoring it"), std::string::npos);
}

TEST(LogCapture, SeesEveryRecord) {
  // Captured lines carry the level and target without a timestamp or padding.
  ScopedCapture capture;
  trace(kWsclientTarget, "a {}", "b");
  // Each of the two invalid bytes becomes its own U+FFFD.
  info(kWsclientTarget, "bad {}", "\xff\xfe");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"TRACE velmora_desktop_lib::wsclient: a b",
                                      "INFO velmora_desktop_lib::wsclient: bad \uFFFD\uFFFD"}));
}

// A text from outside may be any length: each one goes into the line cut to its first KiB, never
// inside a character, with the count of what was left out; short texts and other values stay whole.
TEST(LogCapture, CutsEachLongTextAndSaysHowMuchWasLeftOut) {
  ScopedCapture capture;
  // 15 << 20 is 15728640 bytes; 1024 are kept, so the line reports 15727616 left out.
  const std::string long_text(15 << 20, 'a');
  std::string split(1023, 'b');
  // Cutting at 1024 bytes would split é, so the cut falls at 1023 and é plus "tail" make the 6
  // bytes left out.
  split += "\u00e9tail";  // é takes bytes 1023 and 1024
  const std::string_view view = long_text;
  warn(kProgramTarget, "owner_key={} and {} and {}", long_text, 42, "short");
  // The view is exactly 1024 bytes, so it stays whole with no mark.
  warn(kProgramTarget, "{}|{}", split, view.substr(0, 1024));
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The number 42 and the short text are not cut, only the long text.
  EXPECT_EQ(lines[0], "WARN velmora_desktop_lib: owner_key=" + std::string(1024, 'a') + "\u2026 (" +
                          std::to_string((15 << 20) - 1024) + " bytes left out) and 42 and short");
  EXPECT_EQ(lines[1], "WARN velmora_desktop_lib: " + std::string(1023, 'b') + "\u2026 (6 bytes left out)|" +
                          std::string(1024, 'a'));
}

}  // namespace
}  // namespace velmora::log
