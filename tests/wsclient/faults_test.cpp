// The link under faults of the service and the network, with waits scaled down: a service that dies
// with calls in flight, a peer that vanishes without closing, frames at and over the size limit,
// frames that arrive a byte at a time, and long runs of pings and calls.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process_setup.h"
#include "service/sandbox.h"
#include "support/usage.h"
#include "wsclient/link_fixture.h"

namespace velmora::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Memory that a burst may leave behind: the allocator's own caches, not the burst's data.
constexpr std::size_t kResidentMarginKb = 16 * 1024;
// The process is set up as the program sets itself up before its first thread (one heap for all
// threads), so the memory checks measure what the program gives back.
const bool kProcessPrepared = (platform::prepare_process(), true);
constexpr std::string_view kFailedResult =
    "WARN velmora_desktop_lib::wsclient: runtime: failed to send result: ";

// Holds every call until the test lets it run, then runs it as the link's own handler does.
class GatedCalls {
 public:
  wsclient::CallHandler handler() {
    return [this](asio::any_io_executor executor, wsclient::Call call,
                  std::shared_ptr<wsclient::ResultSink> results) {
      std::unique_lock lock(mutex_);
      if (open_) {
        lock.unlock();
        remote::handle_call(std::move(executor), std::move(call), std::move(results));
        return;
      }
      held_.push_back({std::move(executor), std::move(call), std::move(results)});
    };
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Runs the first `n` held calls; with none given, all of them, and every later call at once.
  void release(std::optional<std::size_t> n = std::nullopt) {
    std::vector<Held> now;
    {
      std::lock_guard lock(mutex_);
      const std::size_t count = std::min(n.value_or(held_.size()), held_.size());
      now.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + count));
      held_.erase(held_.begin(), held_.begin() + count);
      if (!n) open_ = true;
    }
    for (auto& h : now) remote::handle_call(std::move(h.executor), std::move(h.call), std::move(h.results));
  }

 private:
  struct Held {
    asio::any_io_executor executor;
    wsclient::Call call;
    std::shared_ptr<wsclient::ResultSink> results;
  };
  mutable std::mutex mutex_;
  std::vector<Held> held_;
  bool open_ = false;
};

// How many result frames the link sent on `conn`; cheap enough to ask after every event.
std::size_t result_count(const std::vector<ServiceEvent>& events, int conn) {
  std::size_t n = 0;
  for (const auto& e : events)
    // (Not every event has a connection or data: a const json's [] on a missing key reads past it.)
    n += e.value("conn", -1) == conn && e.value("ev", "") == "text" &&
         e.value("data", "").find(R"("type":"result")") != std::string::npos;
  return n;
}

std::vector<json> results(const std::vector<ServiceEvent>& events, int conn) {
  std::vector<json> out;
  for (const auto& t : StandInService::texts_in(events, conn))
    if (t.find(R"("type":"result")") != t.npos) out.push_back(json::parse(t));
  return out;
}

std::size_t pongs(const std::vector<ServiceEvent>& events, int conn) {
  const auto texts = StandInService::texts_in(events, conn);
  return std::count(texts.begin(), texts.end(), std::string(R"({"type":"pong"})"));
}

std::string call_frame(const std::string& id, const std::string& method = "ping") {
  return json{{"type", "call"}, {"id", id}, {"method", method}}.dump();
}

class LinkFaults : public LinkTest {
 protected:
  explicit LinkFaults(std::string san = "DNS:localhost,IP:127.0.0.1") : LinkTest(std::move(san)) {}

  // A burst of `count` rounds of `frames` in one write; "{i}" in a frame is the round's number.
  void burst(int conn, std::vector<std::string> frames, int count) {
    service().command({{"cmd", "burst"}, {"conn", conn}, {"frames", frames}, {"count", count}});
  }
  std::size_t status_count() const { return statuses().size(); }

  // What the link holds once a burst is over and its connection is gone: nothing beyond what it
  // held when connected, less that connection.
  void expect_given_back(const Usage& before) {
    EXPECT_TRUE(eventually([&] {
      const Usage now = usage_now();
      return now.descriptors <= before.descriptors && now.threads <= before.threads &&
             now.children <= before.children;
    })) << "before: "
        << before.text() << "; now: " << usage_now().text();
  }
  void expect_memory_back(const Usage& before) {
    if (kSanitized) return;  // the sanitizers' allocators hold freed memory back on purpose
    EXPECT_LE(usage_now().resident_kb, before.resident_kb + kResidentMarginKb)
        << "before: " << before.text() << "; now: " << usage_now().text();
  }

  GatedCalls gate_;
};

TEST_F(LinkFaults, ServiceKilledWithCallsInFlightLosesNoCallSilently) {
  log::ScopedCapture capture;
  runtime_.emplace(service().url(), gate_.handler(), timings_);
  connect("owner-1");
  const Usage before = usage_now();

  constexpr int kCalls = 1000, kAnsweredFirst = 400;
  burst(1, {call_frame("c{i}")}, kCalls);
  ASSERT_TRUE(eventually([&] { return gate_.held() == kCalls; })) << gate_.held();
  gate_.release(kAnsweredFirst);
  ASSERT_TRUE(
      service().wait_all([](const auto& events) { return result_count(events, 1) == kAnsweredFirst; }));

  const int port = service().port();
  const std::size_t from = status_count();
  service().kill();
  const json lost = wait_status([](const json& s) { return s["state"] == "disconnected"; }, from);
  EXPECT_TRUE(lost["message"] == "connection closed" ||
              lost["message"].get<std::string>().starts_with("error: io: "))
      << lost;

  // The service comes back on its port; the link finds it with its back-off and registers again.
  service_.reset();
  service_.emplace(pki_, StandInOptions{.port = port});
  service().registered("owner-2");
  const json back = wait_status([](const json& s) { return s["message"] == "connected"; }, from);
  EXPECT_EQ(back["owner_key"], "owner-2");
  // The link may reach the new service before it is told whom to register; that connection's
  // register then times out, and the link registers on the next one.
  const int conn = service().newest_conn();

  // The calls still held finish now: their connection is gone, so each one logs its failure, and
  // none is answered on the new connection.
  gate_.release();
  EXPECT_TRUE(eventually([&] {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.starts_with(kFailedResult);
           }) == kCalls - kAnsweredFirst;
  }));
  service().send(conn, call_frame("after"));
  ASSERT_TRUE(service().wait_all([conn](const auto& events) { return !results(events, conn).empty(); }));
  const auto answered = results(service().events(), conn);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["id"], "after");

  restart(std::nullopt);
  expect_given_back(before);
}

TEST_F(LinkFaults, FrameAtTheSizeLimitIsAnsweredOneOverItEndsOnlyItsSession) {
  connect();
  const Usage before = usage_now();

  service().command({{"cmd", "big"}, {"conn", 1}, {"size", 16 * kMiB}});
  // (Under a sanitizer the 16 MiB take a while to arrive and to read.)
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 1; }, 90s));
  EXPECT_EQ(results(service().events(), 1)[0]["id"], "big");

  const std::size_t from = status_count();
  service().command({{"cmd", "big"}, {"conn", 1}, {"size", 16 * kMiB + 1}});
  const json ended = wait_status([](const json& s) { return s["state"] == "disconnected"; }, from);
  // The client's own text: its refusal of the message, or the TLS layer's when the rest of the
  // message still arrives while the client closes the connection.
  EXPECT_TRUE(ended["message"].get<std::string>().starts_with("error: io: ")) << ended;
  EXPECT_EQ(results(service().events(), 1).size(), 1u);

  wait_status([](const json& s) { return s["message"] == "connected"; }, from);
  service().send(2, call_frame("next"));
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 2).size() == 1; }));

  restart(std::nullopt);
  expect_given_back(before);
  expect_memory_back(before);
}

TEST_F(LinkFaults, FramesDripFedAByteAtATimeAreServed) {
  connect();
  service().command({{"cmd", "drip"}, {"conn", 1}, {"text", call_frame("drip")}, {"delay_ms", 1}});
  service().command({{"cmd", "drip"}, {"conn", 1}, {"text", R"({"type":"ping"})"}, {"delay_ms", 1}});
  ASSERT_TRUE(service().wait_all(
      [](const auto& events) { return results(events, 1).size() == 1 && pongs(events, 1) == 1; }));
  EXPECT_EQ(results(service().events(), 1)[0]["id"], "drip");
  EXPECT_EQ(current_status().state, wsclient::RuntimeState::connected);
}

TEST_F(LinkFaults, InterleavedPingsAndCallsAreEachAnswered) {
  connect();
  constexpr int kRounds = 2000;
  burst(1, {R"({"type":"ping"})", call_frame("c{i}")}, kRounds);
  ASSERT_TRUE(service().wait_all(
      [](const auto& events) { return result_count(events, 1) == kRounds && pongs(events, 1) == kRounds; }));
  std::set<std::string> ids;
  for (const auto& r : results(service().events(), 1)) {
    EXPECT_EQ(r["data"], "pong");
    ids.insert(r["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), std::size_t{kRounds});
}

TEST_F(LinkFaults, TenThousandCallsOnOneConnectionAreAnsweredAndGiveBackTheirMemory) {
  connect();
  // A first burst brings the pools and the allocator's caches to their working size.
  burst(1, {call_frame("w{i}")}, 1000);
  ASSERT_TRUE(service().wait_all([](const auto& events) { return result_count(events, 1) == 1000; }));
  const Usage before = usage_now();

  constexpr int kCalls = 10000;
  burst(1, {call_frame("c{i}")}, kCalls);
  ASSERT_TRUE(service().wait_all([](const auto& events) { return result_count(events, 1) == 1000 + kCalls; },
                                 std::chrono::seconds(60)));
  std::set<std::string> ids;
  for (const auto& r : results(service().events(), 1))
    if (r["ok"] == true) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), std::size_t{1000 + kCalls});
  expect_memory_back(before);

  restart(std::nullopt);
  expect_given_back(before);
}

// A peer that stops answering at the TCP level (no close, no reset: its packets and ours are
// dropped on the way) is noticed by the kernel's keep-alive and unacknowledged-data limits, and the
// link reconnects once the path is back. A dropping path needs a network of its own: the test runs
// again inside a private network namespace, where the service's address is blackholed.
constexpr const char* kPrivateNetwork = "VELMORA_TEST_PRIVATE_NETWORK";

class VanishingPeer : public LinkFaults {
 protected:
  VanishingPeer() : LinkFaults("IP:127.0.0.2") {}

  static void drop_path(bool on) {
    const std::string command =
        std::string("ip route ") + (on ? "add" : "del") + " blackhole 127.0.0.2/32 table local";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Runs this test again inside a private network namespace and waits for its outcome.
  static void rerun_in_private_network() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {"unshare"};
    if (geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
    args.insert(args.end(), {"--net", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
                             std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv(kPrivateNetwork, "1", 1);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    unsetenv(kPrivateNetwork);
    ASSERT_EQ(started, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test inside the namespace failed";
  }
};

TEST_F(VanishingPeer, IsNoticedWithinTheLimitsAndTheLinkReconnects) {
  if (!std::getenv(kPrivateNetwork)) {
    if (auto why = ServiceSandbox::unavailable()) GTEST_SKIP() << *why;
    rerun_in_private_network();
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  service_.emplace(pki_, StandInOptions{.host = "127.0.0.2"});
  url_ = service().url("127.0.0.2");
  // Scaled: probes after 1 s of silence, 1 s apart; unacknowledged data ends it after 1.5 s.
  timings_.dead_peer = {.idle = 1s, .interval = 1s, .probes = 2, .unacknowledged = 1500ms};

  struct Case {
    const char* name;
    std::chrono::milliseconds heartbeat;  // an idle session, or one whose heartbeats go unanswered
  };
  int conn = 0;
  for (const Case c : {Case{"idle", 1h}, Case{"heart-beating", 200ms}}) {
    SCOPED_TRACE(c.name);
    timings_.heartbeat_interval = c.heartbeat;
    runtime_.emplace(*url_, remote::handle_call, timings_);
    const std::size_t from = status_count();
    service().registered("owner-1");
    restart("tok-1");
    wait_status([](const json& s) { return s["message"] == "connected"; }, from);
    ++conn;

    const auto vanished = std::chrono::steady_clock::now();
    drop_path(true);
    const json lost = wait_status([](const json& s) { return s["state"] == "disconnected"; }, from);
    const auto noticed = std::chrono::steady_clock::now() - vanished;
    // The kernel gives up on the peer; or, where its probe or heartbeat meets the dropping route
    // first, that route's refusal of our own packet ends the connection (an artefact of the way
    // the test drops the path). Either way only the watch makes it happen within the limit.
    EXPECT_TRUE(lost["message"] == "error: io: Connection timed out" ||
                lost["message"] == "error: io: Invalid argument")
        << lost;
    EXPECT_LT(noticed, 8s);
    const std::size_t lost_at = status_count();
    drop_path(false);

    wait_status([](const json& s) { return s["message"] == "connected"; }, lost_at);
    ++conn;
    service().send(conn, call_frame("back"));
    EXPECT_TRUE(service().wait_all([&](const auto& events) { return results(events, conn).size() == 1; }));
    restart(std::nullopt);
  }
}

// What the process has resident now, without giving back what its allocator holds free first.
std::size_t resident_kb_as_it_is() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// A 15 MiB call of five million small arrays is parsed into values many times its size; once its
// call is answered and the link has rested a moment, the link gives that memory back to the system
// by itself.
TEST_F(LinkFaults, TheMemoryOfALongFramesValuesComesBackOnceItsCallIsAnswered) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators hold freed memory back on purpose";
  connect();
  std::string wide = R"({"type":"call","id":"wide","method":"none","args":[)";
  while (wide.size() < 15 * kMiB) wide += "[],";
  wide += "[]]}";
  const std::size_t before = resident_kb_as_it_is();
  service().send(1, wide);
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 1; }, 90s));
  EXPECT_EQ(results(service().events(), 1)[0]["error"], "unknown method: none");
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (resident_kb_as_it_is() > before + kResidentMarginKb && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(resident_kb_as_it_is(), before + kResidentMarginKb);
}

}  // namespace
}  // namespace velmora::testing
