#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"
#include "util/utf8.h"
#include "wsclient/link_fixture.h"

namespace velmora::testing {
namespace {

std::string register_text(const std::string& token) {
  return R"({"capabilities":["fs","shell","pty","process"],"device_label":"test-pc","platform":"linux","token":")" +
         token + R"(","type":"register"})";
}

TEST_F(LinkTest, RegistersWithTheExactFrameAndReportsConnected) {
  log::ScopedCapture capture;
  service().registered("owner-1");
  restart("tok-1");
  const json connected = wait_message("connected");

  auto open = service().wait_event("open", 1);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["target"], "/api/v1/desktop/runtime/ws");
  std::vector<std::string> names;
  for (const auto& h : (*open)["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  for (const auto& h : (*open)["headers"]) {
    const std::string name = h[0], value = h[1];
    if (name == "Host") {
      EXPECT_EQ(value, "localhost:" + std::to_string(service().port()));
    }
    if (name == "Upgrade") {
      EXPECT_EQ(value, "websocket");
    }
    if (name == "Connection") {
      EXPECT_EQ(value, "upgrade");
    }
    if (name == "Sec-WebSocket-Version") {
      EXPECT_EQ(value, "13");
    }
    if (name == "Sec-WebSocket-Key") {
      EXPECT_EQ(value.size(), 24u);
    }
  }
  ASSERT_TRUE(service().wait_event("text", 1));
  EXPECT_EQ(service().texts(1), std::vector<std::string>{register_text("tok-1")});

  const std::string url = service().url();
  auto s = statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(
      status_payloads()[0],
      R"({"state":"connecting","url":")" + url +
          R"(","owner_key":null,"email":null,"message":null,"last_activity_ms":null,"reconnect_attempts":0})");
  EXPECT_EQ(
      status_payloads()[1],
      R"({"state":"connecting","url":")" + url +
          R"(","owner_key":null,"email":null,"message":"connect attempt #1","last_activity_ms":null,"reconnect_attempts":1})");
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(connected["owner_key"], "owner-1");
  EXPECT_EQ(connected["url"], url);
  EXPECT_TRUE(connected["email"].is_null());
  EXPECT_EQ(connected["reconnect_attempts"], 0);
  EXPECT_GT(connected["last_activity_ms"].get<std::int64_t>(), 1'600'000'000'000);

  // What runtime_get_status would answer is the last event's text.
  EXPECT_EQ(wsclient::status_json(current_status()), status_payloads().back());

  EXPECT_TRUE(eventually([&] {
    return has_line(capture,
                    "INFO velmora_desktop_lib::wsclient: runtime: registered as owner_key=Some(\"owner-1\")");
  }));
  const auto lines = capture.lines();
  EXPECT_TRUE(has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: connecting to " + url));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("tok-1") != l.npos; }));
}

std::string json_error_text(const std::string& text) {
  try {
    [[maybe_unused]] auto parsed = json::parse(text);
  } catch (const json::exception& e) {
    return e.what();
  }
  return {};
}

struct ReplyCase {
  const char* name;
  json reply;           // the service's answer to the register frame
  std::string message;  // the status message that follows
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class RegisterReplyTest : public LinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RegisterReplyTest, EndsTheSessionWithItsError) {
  log::ScopedCapture capture;
  service().set_register_reply(GetParam().reply);
  restart("tok-1");
  const json failed = wait_status([](const json& s) { return s["state"] == "disconnected"; });
  EXPECT_EQ(failed["message"], GetParam().message);
  EXPECT_EQ(failed["reconnect_attempts"], 1);
  EXPECT_TRUE(failed["owner_key"].is_null());
  const std::string detail = GetParam().message.substr(std::string("error: ").size());
  EXPECT_TRUE(eventually([&] {
    return has_line(capture,
                    "WARN velmora_desktop_lib::wsclient: runtime session error: " + detail + " — backoff 1s");
  }));
  // The failure is followed by the next attempt.
  wait_message("connect attempt #2");
}

const auto text_reply = [](const std::string& text) { return json{{"text", text}}; };

INSTANTIATE_TEST_SUITE_P(
    Replies, RegisterReplyTest,
    ::testing::Values(ReplyCase{"other_code_without_message", text_reply(R"({"type":"error","code":"busy"})"),
                                "error: io: server error:  (busy)"},
                      ReplyCase{"other_code_with_message",
                                text_reply(R"({"type":"error","code":"busy","message":"later"})"),
                                "error: io: server error: later (busy)"},
                      ReplyCase{"error_without_code", text_reply(R"({"type":"error","message":5})"),
                                "error: io: server error:  ()"},
                      ReplyCase{"empty_object", text_reply("{}"), "error: io: expected 'registered', got "},
                      ReplyCase{"array", text_reply("[1]"), "error: io: expected 'registered', got "},
                      ReplyCase{"other_type", text_reply(R"({"type":"welcome"})"),
                                "error: io: expected 'registered', got welcome"},
                      ReplyCase{"not_json", text_reply("not json"),
                                "error: io: bad register response json: " + json_error_text("not json")},
                      ReplyCase{"binary", json{{"binary", {1, 2, 3}}},
                                "error: io: expected register response, got Binary([1, 2, 3])"},
                      ReplyCase{"websocket_ping", json{{"ping", "hi"}},
                                "error: io: expected register response, got Ping([104, 105])"},
                      ReplyCase{"close", json{{"close", 1000}},
                                "error: io: expected register response, got Close(1000, \"\")"},
                      ReplyCase{"drop", json{{"drop", true}}, "error: io: stream truncated"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader's message quotes the reply's bytes, cut inside a character; what the page and the
// log get of it is valid all the same.
TEST_F(LinkTest, AMessageQuotingBytesCutInsideACharacterIsWrittenValid) {
  log::ScopedCapture capture;
  service().set_register_reply(text_reply("tru\xc3\xa9"));
  restart("tok-1");
  const std::string expected =
      "error: io: bad register response json: " + util::to_utf8_lossy(json_error_text("tru\xc3\xa9"));
  ASSERT_NE(expected.find("\uFFFD"), std::string::npos) << expected;
  ASSERT_TRUE(app_.wait_for([](const std::vector<Event>& events) {
    return std::any_of(events.begin(), events.end(), [](const Event& e) {
      return e.payload.find("bad register response") != std::string::npos;
    });
  }));
  for (const auto& payload : status_payloads()) EXPECT_TRUE(util::is_valid_utf8(payload)) << payload;
  EXPECT_TRUE(util::is_valid_utf8(wsclient::status_json(current_status())));
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "disconnected"; })["message"], expected);
  EXPECT_TRUE(eventually([&] {
    return has_line(capture, "WARN velmora_desktop_lib::wsclient: runtime session error: " +
                                 expected.substr(std::string("error: ").size()) + " — backoff 1s");
  }));
}

TEST_F(LinkTest, SilenceAfterRegisterTimesOut) {
  timings_.register_timeout = 50ms;
  service().set_register_reply(nullptr);
  restart("tok-1");
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "disconnected"; })["message"],
            "error: io: register timeout");
}

TEST_F(LinkTest, RejectedTokenStopsTheLoop) {
  log::ScopedCapture capture;
  service().set_register_reply(text_reply(R"({"type":"error","code":"auth_failed","message":"bad token"})"));
  restart("tok-1");
  const json failed = wait_status([](const json& s) { return s["state"] == "failed"; });
  EXPECT_EQ(failed["message"], "auth failed: bad token");
  EXPECT_EQ(failed["reconnect_attempts"], 1);
  EXPECT_TRUE(eventually([&] {
    return has_line(capture, "WARN velmora_desktop_lib::wsclient: runtime auth failed: bad token — stopping");
  }));
  // Nothing retries: many back-off seconds later there is still one connection and no new status.
  EXPECT_FALSE(
      service().wait([](const ServiceEvent& e) { return e["ev"] == "open" && e["conn"] == 2; }, 0, 200ms));
  EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(LinkTest, RejectedTokenWithoutMessage) {
  service().set_register_reply(text_reply(R"({"type":"error","code":"auth_failed"})"));
  restart("tok-1");
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "failed"; })["message"], "auth failed: ");
}

TEST_F(LinkTest, RegisteredWithoutUsableOwnerKey) {
  for (const char* reply : {R"({"type":"registered"})", R"({"type":"registered","owner_key":5})"}) {
    log::ScopedCapture capture;
    service().set_register_reply(text_reply(reply));
    const std::size_t from = statuses().size();
    restart("tok-1");
    EXPECT_TRUE(wait_message("connected", from)["owner_key"].is_null());
    EXPECT_TRUE(eventually([&] {
      return has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: registered as owner_key=None");
    }));
  }
}

// Texts from the service reach the log cut to a KiB whatever their length: a 15 MiB owner key in
// the register reply, the reader's error for an unterminated 15 MiB string. The token never does.
TEST_F(LinkTest, LongTextsFromTheServiceReachTheLogCut) {
  log::ScopedCapture capture;
  constexpr std::size_t kLong = 15 << 20;
  connect(std::string(kLong, 'k'));
  service().send(1, R"({"type":"call","id":")" + std::string(kLong, 'x'));
  service().send(1, R"({"type":"ping"})");
  ASSERT_TRUE(service().wait_text(1, [](const std::string& t) { return t.find("pong") != t.npos; }));

  const std::string debug_form_left = std::to_string(kLong + 8 - 1024);  // Some("…") less the KiB kept
  EXPECT_TRUE(
      has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: registered as owner_key=Some(\"" +
                            std::string(1024 - 6, 'k') + "\u2026 (" + debug_form_left + " bytes left out)"));
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARN velmora_desktop_lib::wsclient: runtime: bad json from server: ") &&
           l.ends_with(" bytes left out)");
  }));
  for (const auto& l : lines) {
    EXPECT_LT(l.size(), 1200u) << l.substr(0, 200);
    EXPECT_EQ(l.find("tok-1"), std::string::npos);
  }
}

// A frame nested 100,000 deep is text that is not JSON: it is dropped with the reader's warning
// before any value of it is built, and the session goes on. One nested to the bound is served.
TEST_F(LinkTest, AFrameNestedDeeperThanTheBoundIsDroppedAsBadJson) {
  log::ScopedCapture capture;
  connect();
  const std::string head = R"({"type":"call","id":"deep","method":"ping","args":)";
  service().send(1, head + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  // The frame's object and 511 arrays: 512 levels.
  service().send(1, R"({"type":"call","id":"bound","method":"ping","args":)" + std::string(511, '[') +
                        std::string(511, ']') + "}");
  ASSERT_TRUE(
      service().wait_text(1, [](const std::string& t) { return t.find(R"("id":"bound")") != t.npos; }));
  EXPECT_TRUE(has_line(capture,
                       "WARN velmora_desktop_lib::wsclient: runtime: bad json from server: nesting "
                       "deeper than 512 levels at byte " +
                           std::to_string(head.size() + 512)));
  const auto texts = service().texts(1);
  EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.find(R"("id":"deep")") != t.npos; }));
  EXPECT_EQ(current_status().state, wsclient::RuntimeState::connected);
}

TEST_F(LinkTest, FramesOfARegisteredSession) {
  log::ScopedCapture capture;
  connect();
  const std::size_t status_count = statuses().size();
  run_sync([this]() -> boost::asio::awaitable<void> {
    auto held = co_await runtime().lock();
    held->status.last_activity_ms = 1;
  }());

  for (const char* text :
       {R"({"type":"weird"})", "[1]", "not json", R"({"type":"pong"})", R"({"type":"registered"})"})
    service().send(1, text);
  service().command({{"cmd", "binary"}, {"conn", 1}, {"data", {1, 2}}});
  service().send(1, R"({"type":"ping"})");
  auto pong = service().wait_text(1, [](const std::string& t) { return t.find("pong") != t.npos; });
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["data"], R"({"type":"pong"})");

  // Frames are handled in order, so everything before the ping is done.
  const auto lines = capture.lines();
  const std::vector<std::string> expected{
      "DEBUG velmora_desktop_lib::wsclient: runtime: unknown frame type weird",
      "DEBUG velmora_desktop_lib::wsclient: runtime: unknown frame type ",
      "WARN velmora_desktop_lib::wsclient: runtime: bad json from server: " + json_error_text("not json"),
  };
  std::vector<std::string> frame_lines;
  for (const auto& l : lines)
    if (l.find("frame type") != l.npos || l.find("bad json") != l.npos) frame_lines.push_back(l);
  EXPECT_EQ(frame_lines, expected);

  // Text frames move last_activity_ms without an event.
  EXPECT_EQ(statuses().size(), status_count);
  EXPECT_GT(current_status().last_activity_ms.value_or(0), 1);

  // A WebSocket Ping is answered with its own payload.
  service().command({{"cmd", "ping"}, {"conn", 1}, {"payload", "abc"}});
  auto answer = service().wait_event("pong", 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"], "abc");
  EXPECT_EQ(statuses().size(), status_count);
  EXPECT_EQ(current_status().state, wsclient::RuntimeState::connected);
}

TEST_F(LinkTest, CallFramesAreAnsweredOnTheirConnection) {
  connect();
  service().send(1, R"({"type":"call","id":5,"method":"ping","args":[1]})");
  service().send(1, R"({"type":"call","id":"c1","method":"pty_spawn","args":{"id":"x"}})");
  service().send(1, R"({"type":"call","id":"c2","method":"fs_write_bytes"})");
  service().send(1, R"({"type":"call","id":"c3"})");
  service().send(1, R"({"type":"call","id":"same","method":"ping"})");
  service().send(1, R"({"type":"call","id":"same","method":"ping"})");
  std::vector<std::string> results;
  ASSERT_TRUE(service().wait_all([&](const std::vector<ServiceEvent>& events) {
    results.clear();
    for (const auto& t : StandInService::texts_in(events, 1))
      if (t.find(R"("type":"result")") != t.npos) results.push_back(t);
    return results.size() == 6;
  }));
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"({"data":"pong","id":"","ok":true,"type":"result"})",
                         R"({"data":"pong","id":"same","ok":true,"type":"result"})",
                         R"({"data":"pong","id":"same","ok":true,"type":"result"})",
                         R"({"error":"unknown method: ","id":"c3","ok":false,"type":"result"})",
                         R"({"error":"unknown method: fs_write_bytes","id":"c2","ok":false,"type":"result"})",
                         R"({"error":"unknown method: pty_spawn","id":"c1","ok":false,"type":"result"})",
                     }));
}

TEST_F(LinkTest, LargeAnswersArriveWholeWithPongsBetweenThem) {
  // Answers on either side of the piece in which the WebSocket layer masks a message, with bytes
  // that need escapes and characters of several bytes, while the service sends WebSocket Pings.
  TempDir dir;
  const std::string line = "plain \"quoted\" back\\slash\ttab\nкириллица 日本語 😀\n";
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t size : {64u * 1024 - 100, 64u * 1024 + 100, 3u * 1024 * 1024}) {
    std::string text;
    while (text.size() + line.size() <= size) text += line;
    const std::string path = (dir / ("f" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary) << text;
    files.emplace_back(path, text);
  }
  connect();
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string id = std::to_string(round) + "-" + std::to_string(i);
      service().send(
          1,
          json{{"type", "call"}, {"id", id}, {"method", "fs_read_text"}, {"args", {{"path", files[i].first}}}}
              .dump());
      service().command({{"cmd", "ping"}, {"conn", 1}, {"payload", id}});
    }
  std::vector<json> results;
  ASSERT_TRUE(service().wait_all(
      [&](const std::vector<ServiceEvent>& events) {
        results.clear();
        for (const auto& t : StandInService::texts_in(events, 1))
          if (t.find(R"("type":"result")") != t.npos) results.push_back(json::parse(t));
        return results.size() == 9;
      },
      60s));
  for (const auto& r : results) {
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
    const std::string id = r["id"];
    EXPECT_EQ(r["data"], files[std::stoul(id.substr(2))].second) << id;
  }
  EXPECT_TRUE(service().wait_all([](const std::vector<ServiceEvent>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const ServiceEvent& e) { return e["ev"] == "pong"; }) == 9;
  }));
  EXPECT_EQ(current_status().state, wsclient::RuntimeState::connected);
}

TEST_F(LinkTest, ServerCloseEndsTheSessionWithoutError) {
  log::ScopedCapture capture;
  connect();
  const json connected = statuses().back();
  // A reason of several-byte characters: the close frame reaches the WebSocket layer as sent.
  service().command({{"cmd", "close"}, {"conn", 1}, {"code", 1000}, {"reason", "done — até logo 日"}});
  const json closed = wait_message("connection closed");
  EXPECT_EQ(closed["state"], "disconnected");
  EXPECT_EQ(closed["reconnect_attempts"], 0);
  EXPECT_EQ(closed["owner_key"], "owner-1");
  EXPECT_EQ(closed["last_activity_ms"], connected["last_activity_ms"]);
  const json next = wait_message("connect attempt #2");
  EXPECT_EQ(next["owner_key"], "owner-1");
  EXPECT_EQ(next["reconnect_attempts"], 2);
  wait_message("connected", statuses().size() - 1);
  EXPECT_TRUE(has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: server closed connection"));
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
}

TEST_F(LinkTest, EndOfStreamEndsTheSessionWithoutError) {
  log::ScopedCapture capture;
  connect();
  service().command({{"cmd", "end"}, {"conn", 1}});
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "disconnected"; })["message"],
            "connection closed");
  EXPECT_FALSE(has_line(capture, "INFO velmora_desktop_lib::wsclient: runtime: server closed connection"));
}

TEST_F(LinkTest, DroppedConnectionIsAnIoError) {
  log::ScopedCapture capture;
  connect();
  service().command({{"cmd", "drop"}, {"conn", 1}});
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "disconnected"; })["message"],
            "error: io: stream truncated");
  EXPECT_TRUE(eventually([&] {
    return has_line(
        capture,
        "WARN velmora_desktop_lib::wsclient: runtime session error: io: stream truncated — backoff 1s");
  }));
}

TEST_F(LinkTest, TextThatIsNotUtf8FailsTheConnectionWithACloseThatSaysSo) {
  using Bytes = std::vector<unsigned char>;
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  connect();
  // Well-formed bytes of several lengths, whole and then in fragments cut inside characters with
  // Pings between them: each call is answered.
  const std::string call = R"({"type":"call","id":"é日😀","method":"ping"})";
  const std::string cut = R"({"type":"call","id":"cut é日😀","method":"ping"})";
  const std::size_t in_ri = cut.find("日") + 1, in_smile = cut.find("😀") + 2;
  for (const json& data : {json(bytes(call)), json::array({bytes(cut.substr(0, in_ri)),
                                                           bytes(cut.substr(in_ri, in_smile - in_ri)),
                                                           bytes(cut.substr(in_smile))})}) {
    service().command({{"cmd", "text_bytes"}, {"conn", 1}, {"data", data}});
  }
  for (const std::string id : {R"("id":"é日😀")", R"("id":"cut é日😀")"})
    ASSERT_TRUE(service().wait_text(1, [&](const std::string& t) { return t.find(id) != t.npos; })) << id;

  // A character begun in one fragment and broken in the next, each fragment well-formed alone up to
  // its cut.
  service().command(
      {{"cmd", "text_bytes"}, {"conn", 1}, {"data", {Bytes{'"', 0xe6, 0x97}, Bytes{0x28, '"'}}}});
  EXPECT_EQ(wait_status([](const json& s) { return s["state"] == "disconnected"; })["message"],
            "error: io: The WebSocket frame payload was not valid utf8");
  auto closed = service().wait_event("closed", 1);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1007) << closed->dump();
}

TEST_F(LinkTest, HeartbeatPingsUntilRestart) {
  timings_.heartbeat_interval = 20ms;
  connect();
  ASSERT_TRUE(service().wait_all([](const std::vector<ServiceEvent>& events) {
    auto texts = StandInService::texts_in(events, 1);
    return std::count(texts.begin(), texts.end(), std::string(R"({"type":"ping"})")) >= 3;
  }));
  const auto texts = service().texts(1);
  for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], R"({"type":"ping"})");
  restart(std::nullopt);
  EXPECT_TRUE(service().wait_event("closed", 1));
  EXPECT_EQ(statuses().back()["state"], "idle");
}

}  // namespace
}  // namespace velmora::testing
