#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "wsclient/link_fixture.h"

namespace velmora::testing {
namespace {

// A call that runs until the test lets it finish: `cat` on a FIFO that the test writes once.
class SlowCall {
 public:
  explicit SlowCall(const TempDir& dir) : fifo_((dir / "gate").string()) { ::mkfifo(fifo_.c_str(), 0600); }
  std::string frame(const std::string& id) const {
    return json{
        {"type", "call"}, {"id", id}, {"method", "shell_exec"}, {"args", {{"cmd", "cat"}, {"args", {fifo_}}}}}
        .dump();
  }
  void finish(const std::string& output = "x") const { std::ofstream(fifo_) << output; }

 private:
  std::string fifo_;
};

std::vector<std::string> results(const std::vector<ServiceEvent>& events, int conn) {
  std::vector<std::string> out;
  for (const auto& t : StandInService::texts_in(events, conn))
    if (t.find(R"("type":"result")") != t.npos) out.push_back(t);
  return out;
}

std::size_t pings(const std::vector<ServiceEvent>& events, int conn) {
  auto texts = StandInService::texts_in(events, conn);
  return std::count(texts.begin(), texts.end(), std::string(R"({"type":"ping"})"));
}

constexpr const char* kSlowResult =
    R"({"data":{"code":0,"stderr":"","stdout":"x","timed_out":false},"id":"A","ok":true,"type":"result"})";

TEST_F(LinkTest, CallsAnswerInTheOrderTheyFinish) {
  SlowCall slow(dir_);
  connect();
  service().send(1, slow.frame("A"));
  service().send(1, R"({"type":"call","id":"B","method":"ping"})");
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 1; }));
  slow.finish();
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 2; }));
  EXPECT_EQ(results(service().events(), 1),
            (std::vector<std::string>{R"({"data":"pong","id":"B","ok":true,"type":"result"})", kSlowResult}));
}

// How the service ends the connection under a running call, and how long the call's answer is: a
// long one is framed by the link itself, and fails as a short one does.
struct Outliving {
  const char* end;  // "drop" (TCP only) or "close" (the closing handshake)
  std::size_t answer_bytes;
};

class CallOutlivingItsConnection : public LinkTest, public ::testing::WithParamInterface<Outliving> {};

TEST_P(CallOutlivingItsConnection, OnlyLogs) {
  log::ScopedCapture capture;
  SlowCall slow(dir_);
  connect();
  service().send(1, slow.frame("A"));
  // The call is running once the ping behind it is answered.
  service().send(1, R"({"type":"call","id":"B","method":"ping"})");
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 1; }));
  json end = {{"cmd", GetParam().end}, {"conn", 1}};
  if (end["cmd"] == "close") end["code"] = 1000;
  service().command(end);
  wait_status([](const json& s) { return s["state"] == "connected"; }, 3);  // the next session
  slow.finish(std::string(GetParam().answer_bytes, 'x'));
  EXPECT_TRUE(eventually([&] {
    return has_line(capture,
                    "WARN velmora_desktop_lib::wsclient: runtime: failed to send result: connection closed");
  }));
  EXPECT_EQ(results(service().events(), 1).size(), 1u);
  // A result never travels on a later connection.
  EXPECT_TRUE(results(service().events(), 2).empty());
  EXPECT_EQ(current_status().state, wsclient::RuntimeState::connected);
}

INSTANTIATE_TEST_SUITE_P(LinkTest, CallOutlivingItsConnection,
                         ::testing::Values(Outliving{"drop", 1}, Outliving{"drop", 256 * 1024},
                                           Outliving{"close", 1}, Outliving{"close", 256 * 1024}),
                         [](const auto& info) {
                           return std::string(info.param.end) +
                                  (info.param.answer_bytes > 1 ? "Long" : "Short");
                         });

TEST_F(LinkTest, RestartLeavesARunningCallItsConnectionAndStopsTheHeartbeat) {
  timings_.heartbeat_interval = 20ms;
  SlowCall slow(dir_);
  connect();
  service().send(1, slow.frame("A"));
  ASSERT_TRUE(service().wait_all([](const auto& events) { return pings(events, 1) >= 1; }));
  service().registered("owner-2");
  restart("tok-2");
  // The new session beats several times while the old connection is held open by the call.
  ASSERT_TRUE(service().wait_all([](const auto& events) { return pings(events, 2) >= 3; }));
  const std::size_t old_pings = pings(service().events(), 1);
  EXPECT_FALSE(
      service().wait([](const ServiceEvent& e) { return e["ev"] == "closed" && e["conn"] == 1; }, 0, 0ms));

  slow.finish();
  ASSERT_TRUE(service().wait_all([](const auto& events) { return results(events, 1).size() == 1; }));
  EXPECT_EQ(results(service().events(), 1).at(0), kSlowResult);
  // Its last share gone, the old connection closes; no ping went out on it after the restart.
  ASSERT_TRUE(service().wait_event("closed", 1));
  EXPECT_EQ(pings(service().events(), 1), old_pings);
  EXPECT_TRUE(results(service().events(), 2).empty());
}

TEST(ResultFrame, HasSortedKeysAndAlwaysUtf8Text) {
  EXPECT_EQ(wsclient::result_frame("c1", json::parse(R"({"z":1,"a":[true]})")),
            R"({"data":{"a":[true],"z":1},"id":"c1","ok":true,"type":"result"})");
  EXPECT_EQ(wsclient::result_frame("", std::unexpected(std::string("boom"))),
            R"({"error":"boom","id":"","ok":false,"type":"result"})");
  EXPECT_EQ(wsclient::result_frame("x", json(nullptr)),
            R"({"data":null,"id":"x","ok":true,"type":"result"})");
  // Text that is not UTF-8 cannot break the frame.
  EXPECT_EQ(wsclient::result_frame("x", std::unexpected(std::string("bad \xff"))),
            "{\"error\":\"bad \xef\xbf\xbd\",\"id\":\"x\",\"ok\":false,\"type\":\"result\"}");
}

}  // namespace
}  // namespace velmora::testing
