// The page's bridge as the page sees it: the test program's page runs a scenario in the real
// window and reports what it saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "x_session.h"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

// Runs the test app with the folders' environment plus the scenario name; std::map::merge keeps
// any key already present, so the caller's env only adds entries.
std::unique_ptr<Program> start_testapp(const AppFolders& folders, const std::string& scenario,
                                       std::map<std::string, std::string> env = {}) {
  auto all = folders.env();
  all["VELMORA_TEST_SCENARIO"] = scenario;
  all.merge(env);
  return std::make_unique<Program>(std::vector<std::string>{VELMORA_HOST_TESTAPP}, all);
}

// Accepts the first report the page sends.
auto any_report = [](const json&) { return true; };

TEST(Bridge, AnswersErrorsAndIsolation) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "calls");
  auto report = app->wait_report(any_report);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());

  // Twelve values sent to the host and back, each compared by the page.
  EXPECT_EQ((*report)["echoes"], json(std::vector<bool>(12, true)))
      << "values survive the round trip unchanged";
  const struct {
    const char* command;
    const char* error;
  } rejected[] = {
      {"test_fail", "boom: it failed"},
      {"no_such_command", "Command no_such_command not found"},
      {"event.emit", "`event.emit` is not available in this build"},
      {"fs.read_file", "`fs.read_file` is not available in this build"},
      {"shell.execute", "`shell.execute` is not allowed"},
      {"dialog.ask", "`dialog.ask` is not allowed"},
      {"opener.open", "Not allowed to open url file:///etc/passwd"},
      {"event.listen", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
  };
  // Each rejected call reaches the page as an error whose value is a string.
  for (const auto& r : rejected) {
    const json& call = (*report)["calls"][r.command];
    EXPECT_EQ(call["error"], r.error) << r.command;
    EXPECT_EQ(call["type"], "string") << r.command;
  }
  EXPECT_EQ((*report)["calls"]["test_raw"]["type"], "string")
      << "an answer that is not JSON rejects the call";
  // Desktop commands reach the command registry.
  EXPECT_TRUE((*report)["calls"]["fs_read_text"]["error"].get<std::string>().starts_with(
      "invalid args `path` for command `fs_read_text`"));

  // The page's world checks: no message handlers are exposed and the bridge object cannot be
  // replaced, is frozen and has these three keys only.
  EXPECT_EQ((*report)["webkit"], "undefined") << "the page's world has no message handlers";
  EXPECT_EQ((*report)["replaced"], false);
  EXPECT_EQ((*report)["frozen"], true);
  EXPECT_EQ((*report)["keys"], json({"invoke", "transformCallback", "unregisterCallback"}));
  // A call with an argument that cannot be serialised is rejected with a string.
  EXPECT_EQ((*report)["unserialisable"], "string");
  EXPECT_EQ(
      (*report)["nameless"],
      json(
          {{"number", {{"error", "invalid command name: expected a string, got number"}, {"type", "string"}}},
           {"undefined",
            {{"error", "invalid command name: expected a string, got undefined"}, {"type", "string"}}}}));
  // The page counts as a secure context on the program's own origin.
  EXPECT_EQ((*report)["secure"], true);
  EXPECT_EQ((*report)["origin"], "velmora://localhost");
}

TEST(Bridge, EventsArriveInOrderUntilUnlistened) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "events");
  auto report = app->wait_report(any_report);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
  // All 10000 events arrived, in order, and none after the unlisten; a once listener fired once.
  EXPECT_EQ((*report)["received"], 10000);
  EXPECT_EQ((*report)["inOrder"], true);
  EXPECT_EQ((*report)["afterUnlisten"], 10000);
  EXPECT_EQ((*report)["onceCount"], 1);
  EXPECT_EQ((*report)["first"],
            json({{"event", "test:seq"}, {"id", (*report)["eventId"]}, {"payload", {{"seq", 0}}}}));
}

TEST(Bridge, AnEventIsTakenOnceItsListenersPromiseSettles) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "receipts");
  auto report = app->wait_report(any_report);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
  EXPECT_EQ((*report)["seen"], json::array({0, 1}));
  // The host prints a line for each event taken; event 0 is taken once its listener settles.
  EXPECT_TRUE(app->wait_out([](const std::string& l) { return l == "taken 0"; }));
  // For 500 ms there must be no taken 1, because the second listener's promise is still pending.
  EXPECT_FALSE(app->wait_out([](const std::string& l) { return l == "taken 1"; }, 500ms))
      << "taken while the listener's promise was pending";
  // A line on standard input makes the host emit the event that lets the pending promise settle.
  app->write_line("emit test:release {}");
  EXPECT_TRUE(app->wait_out([](const std::string& l) { return l == "taken 1"; }));
}

TEST(Bridge, EventsFromAnyThreadReachTheListeningPage) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "navigate");
  // The page has reported, so its listener is in place before the event is emitted.
  ASSERT_TRUE(app->wait_report([](const json& r) { return r.contains("asked"); }));
  app->write_line("emit test:ping {\"n\":1}");
  auto alive = app->wait_report([](const json& r) { return r.contains("alive"); });
  ASSERT_TRUE(alive);
}

TEST(Bridge, LargeAnswersAndArguments) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "large");
  // The large scenario moves about eight million characters each way, so it gets 60 seconds.
  auto report = app->wait_report(any_report, 60s);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
  EXPECT_EQ((*report)["length"], 8000000);
  EXPECT_EQ((*report)["head"], "axx");
  EXPECT_EQ((*report)["at5000"], "f");
  EXPECT_EQ((*report)["echoed"], true);
}

TEST(Bridge, ForeignDocumentsAndWindowsNeverLoad) {
  XSession x({});
  AppFolders folders;
  // Debug logging is on so the refusal lines appear on standard error.
  auto app = start_testapp(folders, "navigate", {{"VELMORA_LOG", "velmora_desktop_lib=debug"}});
  auto asked = app->wait_report([](const json& r) { return r.contains("asked"); });
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["opened"], nullptr) << "window.open gets no window";
  // Even a new window for the program's own page is refused.
  for (const char* refused : {"refused new window for velmora://localhost/index.html?new",
                              "refused navigation to http://127.0.0.1:65000/top"}) {
    // Each refusal is looked for at the end of a log line, after whatever prefix the logger adds.
    EXPECT_TRUE(app->wait_err([&](const std::string& line) { return line.ends_with(refused); })) << refused;
  }
  // The page is still there and still listening.
  app->write_line("emit test:ping {}");
  auto alive = app->wait_report([](const json& r) { return r.contains("alive"); });
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["href"], "velmora://localhost/index.html");
  // A frame is stopped by the page's content policy before it is even asked for.
  EXPECT_EQ((*alive)["refusals"],
            json::array({{{"blocked", "https://example.com"}, {"directive", "frame-src"}}}));
}

TEST(Bridge, InjectedInlineScriptAndHandlerAttributesDoNotRun) {
  XSession x({});
  AppFolders folders;
  auto app = start_testapp(folders, "injected");
  auto report = app->wait_report(any_report);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
  // The page's own script ran (it reported); what was injected did not.
  EXPECT_EQ((*report)["ran"], json::array());
  std::vector<std::string> refused;
  for (const auto& r : (*report)["refusals"]) refused.push_back(r["directive"].get<std::string>());
  // Sorting makes the comparison independent of the order of the page's refusal reports.
  std::sort(refused.begin(), refused.end());
  // The inline script, the two handler attributes and the picture from an address not allowed.
  EXPECT_EQ(refused,
            (std::vector<std::string>{"img-src", "script-src-attr", "script-src-attr", "script-src-elem"}))
      << (*report)["refusals"].dump();
}

TEST(Bridge, AlertDoesNotHoldUpThePage) {
  // A window manager is needed so that the message box maps as a window of its own.
  XSession x({.window_manager = true});
  AppFolders folders;
  auto app = start_testapp(folders, "alert");
  ASSERT_TRUE(app->wait_report([](const json& r) { return r.contains("afterAlert"); }));
  // The message box is up while the page has gone on: the window and the box carry the title.
  EXPECT_TRUE(wait_until([] { return visible_windows("VELMORA").size() == 2; }));
}

struct ConfirmCase {
  const char* key;
  bool answer;
};
// Names each case by its key in gtest's output.
void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.key; }
class Confirm : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirm, HoldsThePageUntilAnswered) {
  XSession x({.window_manager = true});
  AppFolders folders;
  auto app = start_testapp(folders, "confirm");
  ASSERT_TRUE(app->wait_report([](const json& r) { return r["phase"] == "asking"; }));
  std::string box;
  ASSERT_TRUE(wait_until([&] {
    auto windows = visible_windows("VELMORA");
    if (windows.size() != 2) return false;
    // The box is told apart from the main window by width, under 900 pixels.
    box = window_geometry(windows[0]).width < 900 ? windows[0] : windows[1];
    return true;
  }));
  // The key goes to the activated box: Return accepts and Escape dismisses.
  sh("xdotool windowactivate --sync " + box + " key " + GetParam().key);
  auto answered = app->wait_report([](const json& r) { return r["phase"] == "answered"; });
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["answer"], GetParam().answer);
  // A page timer would have run had the page gone on while the question was open.
  EXPECT_EQ((*answered)["timerRan"], false) << "no script of the page ran while the question was open";
}

INSTANTIATE_TEST_SUITE_P(Answers, Confirm,
                         ::testing::Values(ConfirmCase{"Return", true}, ConfirmCase{"Escape", false}));

TEST(Bridge, LinksOpenOnlyInScopeWithTheSystemHandler) {
  XSession x({});
  AppFolders folders;
  // A stand-in for the system's handler records each address it is given, one per line.
  const auto bin = folders.root / "bin";
  std::filesystem::create_directories(bin);
  const auto record = folders.root / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    // The recorder notes a wrong argument count first, then appends its one argument as a line.
    script << "#!/bin/sh\n[ $# -eq 1 ] || echo \"argc $#\" >> '" << record.string() << "'\n"
           << "printf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  // owner_all includes the execute bit, so the script can run.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Putting bin first on PATH makes the recorder the xdg-open found.
  auto app = start_testapp(folders, "opener", {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  auto report = app->wait_report(any_report);
  ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
  EXPECT_EQ((*report)["direct"]["ok"], nullptr);
  EXPECT_EQ((*report)["refused"]["error"], "Not allowed to open url javascript:alert(1)");
  EXPECT_EQ((*report)["href"], "velmora://localhost/index.html") << "the window keeps the page";

  // The address with a space must arrive as a single argument and a single line.
  const std::string expected = "https://example.com/a b?c=d&e\nhttps://example.org/docs?q=1\n";
  std::string opened;
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(record);
    opened.assign(std::istreambuf_iterator<char>(in), {});
    // Waits until as many bytes as expected are written; the content is compared afterwards.
    return opened.size() >= expected.size();
  }));
  // Each address goes to a handler process of its own, so they may finish in either order.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(lines(opened), lines(expected));
}

TEST(Bridge, LocalStorageSurvivesARestart) {
  XSession x({});
  AppFolders folders;
  // Two runs on the same folders: the first sees no stored value and stores one, the second must
  // see "kept".
  for (const json& before : {json(nullptr), json("kept")}) {
    auto app = start_testapp(folders, "storage");
    auto report = app->wait_report(any_report);
    ASSERT_TRUE(report) << ::testing::PrintToString(app->err_lines());
    EXPECT_EQ((*report)["before"], before);
    // The app is told to exit and must end with status 0 before the next run begins.
    app->write_line("exit 0");
    EXPECT_EQ(app->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace velmora::testing
