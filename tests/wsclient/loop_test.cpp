/*
 * Runs the runtime's connect loop end to end through `LinkTest`. It covers refused connections and
 * their backoff, certificates that name another host or cannot be verified, and restarts with a
 * new token, with no token, or from inside a held lock. Each test checks the loop through its
 * status events, the service's connection events and the captured log lines.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "wsclient/link_fixture.h"

namespace velmora::testing {
namespace {

// A loopback port that nothing listens on.
int refused_port() {
  // Binding to port 0 lets the kernel choose a free loopback port. `getsockname` reads that port
  // back, and closing the socket leaves it with no listener, so a connect to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(LinkTest, RefusedConnectionsBackOffUpToAMinute) {
  log::ScopedCapture capture;
  url_ = "wss://127.0.0.1:" + std::to_string(refused_port()) + "/api/v1/desktop/runtime/ws";
  restart("tok-1");
  wait_message("connect attempt #10");

  // Status 0 comes from the restart itself. Each attempt then adds a connecting status and a
  // disconnected one, so attempt k sits at indices 2k−1 and 2k; for example, attempt 3 is at s[5]
  // and s[6].
  const auto s = statuses();
  for (int attempt = 1; attempt <= 9; ++attempt) {
    const json& connecting = s[2 * attempt - 1];
    const json& failed = s[2 * attempt];
    EXPECT_EQ(connecting["state"], "connecting");
    EXPECT_EQ(connecting["message"], "connect attempt #" + std::to_string(attempt));
    EXPECT_EQ(connecting["reconnect_attempts"], attempt);
    EXPECT_EQ(failed["state"], "disconnected");
    EXPECT_EQ(failed["message"], "error: connect failed: Connection refused");
    EXPECT_EQ(failed["reconnect_attempts"], attempt);
    EXPECT_EQ(failed["url"], *url_);
  }
  std::vector<std::string> warnings;
  for (const auto& l : capture.lines())
    if (l.starts_with("WARN")) warnings.push_back(l);
  ASSERT_GE(warnings.size(), 9u);
  // The backoff doubles from 1s, 1, 2, 4, 8, 16, 32, and the next step, 64, is capped at 60s.
  const char* backoffs[] = {"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(
        warnings[i],
        std::string("WARN velmora_desktop_lib::wsclient: runtime session error: connect failed: Connection "
                    "refused — backoff ") +
            backoffs[i]);
}

class OtherHostTest : public LinkTest {
 protected:
  OtherHostTest() : LinkTest("DNS:elsewhere.test") {}
};

TEST_F(OtherHostTest, CertificateForAnotherNameFailsTheConnection) {
  service().registered("owner-1");
  restart("tok-1");
  const json failed = wait_status([](const json& s) { return s["state"] == "disconnected"; });
  EXPECT_EQ(failed["message"], "error: connect failed: certificate verify failed: hostname mismatch");
  // Nothing reached the service's WebSocket side.
  EXPECT_FALSE(service().wait([](const ServiceEvent& e) { return e["ev"] == "open"; }, 0, 0ms));
}

TEST_F(LinkTest, UntrustedCertificateFailsTheConnection) {
  // With an empty CA file nothing is trusted, so the service's chain cannot be verified.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  restart("tok-1");
  const json failed = wait_status([](const json& s) { return s["state"] == "disconnected"; });
  EXPECT_EQ(failed["message"],
            "error: connect failed: certificate verify failed: unable to get local issuer "
            "certificate");
}

TEST_F(LinkTest, RestartWhileRegisteredStartsAFreshLoop) {
  connect("owner-1", "tok-1");
  // Statuses from the first connection are left out of every check below.
  const std::size_t from = statuses().size();
  service().registered("owner-2");
  restart("tok-2");
  wait_status([](const json& s) { return s["owner_key"] == "owner-2"; }, from);
  ASSERT_TRUE(service().wait_event("closed", 1));

  auto s = statuses();
  // Exactly three new statuses: the reset to connecting with every field null, attempt #1, and
  // connected.
  ASSERT_EQ(s.size(), from + 3);
  const std::string url = service().url();
  EXPECT_EQ(
      status_payloads()[from],
      R"({"state":"connecting","url":")" + url +
          R"(","owner_key":null,"email":null,"message":null,"last_activity_ms":null,"reconnect_attempts":0})");
  EXPECT_EQ(s[from + 1]["message"], "connect attempt #1");
  EXPECT_TRUE(s[from + 1]["owner_key"].is_null());
  EXPECT_EQ(s[from + 2]["message"], "connected");
  ASSERT_TRUE(service().wait_event("text", 2));
  EXPECT_NE(service().texts(2).at(0).find(R"("token":"tok-2")"), std::string::npos);

  // The old loop stays silent even once its connection is gone: the next change comes from the new one.
  service().command({{"cmd", "close"}, {"conn", 2}, {"code", 1000}});
  wait_message("connect attempt #2", from);
  s = statuses();
  // A status still carrying `owner-1` after the third new one could only come from the old loop.
  for (std::size_t i = from + 3; i < s.size(); ++i) EXPECT_NE(s[i]["owner_key"], "owner-1");
  EXPECT_EQ(std::count_if(s.begin() + from, s.end(),
                          [](const json& x) { return x["message"] == "connection closed"; }),
            1);
}

TEST_F(LinkTest, LoopWaitingForTheLockWhenAbortedMakesNoChange) {
  log::ScopedCapture capture;
  connect();
  // Hold the lock while the service closes the connection, so that the old loop queues for it; then
  // restart under that same hold, as a reconnect does.
  run_sync([this, &capture]() -> boost::asio::awaitable<void> {
    auto held = co_await runtime().lock();
    service().command({{"cmd", "close"}, {"conn", 1}, {"code", 1000}});
    EXPECT_TRUE(eventually([&] {
      return has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: server closed connection");
    }));
    EXPECT_TRUE(service().wait_event("closed", 1));
    service().registered("owner-2");
    // Restarting with the held token while the lock is still held leaves the old loop queued for
    // the lock; once it gets the lock it must see that it was aborted.
    wsclient::restart_locked(app_, runtime(), held, held->token);
  }());
  wait_status([](const json& s) { return s["owner_key"] == "owner-2"; });
  // The aborted loop's close is never reported; only owner-2's session shows.
  for (const auto& s : statuses()) EXPECT_NE(s["message"], "connection closed");
  EXPECT_EQ(current_status().owner_key, "owner-2");
}

TEST_F(LinkTest, RestartWithoutTokenStopsAndGoesIdle) {
  connect();
  restart(std::nullopt);
  // Going idle publishes exactly the default status, serialized the same way as the others.
  EXPECT_EQ(status_payloads().back(), wsclient::status_json(wsclient::RuntimeStatus{}));
  ASSERT_TRUE(service().wait_event("closed", 1));
  EXPECT_EQ(current_status(), wsclient::RuntimeStatus{});
  // The held token is gone too.
  EXPECT_FALSE(run_sync([this]() -> boost::asio::awaitable<bool> {
    auto held = co_await runtime().lock();
    co_return held->token.has_value() || held->session_task.has_value();
  }()));
}

}  // namespace
}  // namespace velmora::testing
