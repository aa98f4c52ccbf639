// One session of the link fed messages without a socket: the connection is a stand-in that hands
// the session the input's messages in turn and keeps what the session sends. The input is lines;
// a line that starts with a byte below 8 is a message of another kind (1 binary, 2 WebSocket
// Ping, 3 Pong, 4 Close, 5 end of stream, 6 read error, 7 the register wait's deadline), every
// other line is a text message. The first message is the reply to the register frame.
//
// Checked: the register frame goes first; the session's outcome for each kind of reply (a frame
// nested deeper than 512 levels counts as text that is not JSON); and, once
// registered, that every "call" frame reaches the call handler once, in order, with its id,
// method and args as the frame has them, every text "ping" is answered with one pong, every
// result goes out, and nothing else is sent.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/logging.h"
#include "util/tasks.h"
#include "wsclient/connection.h"
#include "wsclient/session.h"

namespace velmora::wsclient {

// The socket layer, replaced: the session's connections are the stand-in below.
class TrustStore {};
std::shared_ptr<TrustStore> system_trust_store() { return std::make_shared<TrustStore>(); }

namespace {

using json = nlohmann::json;

struct Script {
  std::deque<WsMessage> messages;
  std::vector<std::string> sent;
};
Script* g_script = nullptr;

class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  asio::awaitable<std::expected<void, std::string>> open(const WsUrl&) override {
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<WsMessage> read(std::optional<std::chrono::milliseconds> deadline) override {
    // Other tasks of the strand (calls) get their turn between two messages.
    co_await asio::post(strand_, asio::use_awaitable);
    auto& messages = g_script->messages;
    while (!messages.empty()) {
      WsMessage m = std::move(messages.front());
      messages.pop_front();
      // Without a deadline the client answers Ping itself and skips Pong; nothing times out.
      if (!deadline && (m.kind == WsMessage::Kind::ping || m.kind == WsMessage::Kind::pong ||
                        m.kind == WsMessage::Kind::timeout))
        continue;
      co_return m;
    }
    co_return WsMessage{WsMessage::Kind::end, {}};
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text,
                                                               const std::atomic<bool>* cancelled) override {
    if (cancelled && cancelled->load()) co_return std::unexpected(std::string("cancelled"));
    g_script->sent.emplace_back(text);
    co_return std::expected<void, std::string>{};
  }

  void post_text(std::string text, std::move_only_function<void(std::string)>) override {
    g_script->sent.push_back(std::move(text));
  }

  void detach_reader() override {}
  void close() override {}

 private:
  asio::any_io_executor strand_;
};

class Events final : public util::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    FUZZ_CHECK(event == "runtime:status");
    statuses.push_back(json::parse(payload));
    return {};
  }
  std::vector<json> statuses;
};

std::string type_of(const json& frame) {
  if (frame.is_object() && frame.contains("type") && frame["type"].is_string()) return frame["type"];
  return {};
}
std::string text_member(const json& frame, const char* key) {
  return frame.contains(key) && frame[key].is_string() ? frame[key].get<std::string>() : std::string();
}

WsMessage message_of(std::string_view line) {
  using K = WsMessage::Kind;
  if (line.empty() || static_cast<unsigned char>(line[0]) >= 8) return {K::text, std::string(line)};
  const std::string rest(line.substr(1));
  switch (line[0]) {
    case 1:
      return {K::binary, rest};
    case 2:
      return {K::ping, rest};
    case 3:
      return {K::pong, rest};
    case 4:
      return {K::close, rest, 1000};
    case 5:
      return {K::end, {}};
    case 6:
      return {K::error, "read failed" + rest};
    default:
      return {K::timeout, {}};
  }
}

// A frame as the link reads it: the generic reader's value, discarded for text that is not JSON or
// that nests arrays and objects deeper than 512 levels.
json read_as_the_link(std::string_view text) {
  bool deep = false;
  json frame = json::parse(
      text,
      [&deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= 512)
          deep = true;
        return !deep;
      },
      false);
  return deep ? json(json::value_t::discarded) : frame;
}

// The outcome a register reply must give: none when it registers.
std::optional<std::string> expected_refusal(const WsMessage& reply) {
  using K = WsMessage::Kind;
  switch (reply.kind) {
    case K::text:
      break;
    case K::timeout:
      return "io: register timeout";
    case K::end:
      return "io: connection closed before register";
    case K::error:
      return "io: " + reply.data;
    default:
      return "io: expected register response, got " + reply.debug_form();
  }
  const json frame = read_as_the_link(reply.data);
  if (frame.is_discarded()) return "io: bad register response json: ";  // a prefix; the reader's text follows
  const std::string type = type_of(frame);
  if (type == "registered") return std::nullopt;
  if (type == "error") {
    const std::string code = text_member(frame, "code"), message = text_member(frame, "message");
    if (code == "auth_failed") return "auth failed: " + message;
    return "io: server error: " + message + " (" + code + ")";
  }
  return "io: expected 'registered', got " + type;
}

// One session as the loop runs it, the loop being the runtime's current one.
asio::awaitable<void> serve(Runtime runtime, Events& events, std::shared_ptr<LoopControl> loop,
                            std::optional<std::optional<SessionError>>& outcome) {
  {
    auto held = co_await runtime.lock();
    held->session_task = TaskHandle(loop);
  }
  outcome = co_await run_session(runtime, runtime.ws_url(), "tok", &events, loop);
}

}  // namespace

std::shared_ptr<Connection> make_connection(asio::any_io_executor strand, std::shared_ptr<TrustStore>,
                                            DeadPeerLimits) {
  return std::make_shared<ScriptedConnection>(std::move(strand));
}

}  // namespace velmora::wsclient

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::install(velmora::log::Filter::parse("off"), velmora::log::WriteStyle::Never);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::wsclient;
  using json = nlohmann::json;
  namespace asio = boost::asio;

  Script script;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    script.messages.push_back(message_of(input.substr(0, end)));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const std::vector<WsMessage> given(script.messages.begin(), script.messages.end());
  g_script = &script;

  // One for the whole run (its services and reactor are made once); it outlives every runtime
  // record, which keeps the loop and so its strand.
  static asio::io_context io(1);
  io.restart();
  std::vector<Call> calls;
  auto handler = [&calls](asio::any_io_executor, Call call, std::shared_ptr<ResultSink> results) {
    results->send_result(call.id, json("done"));
    calls.push_back(std::move(call));
  };
  Runtime runtime(
      "wss://fuzz.test/api/v1/desktop/runtime/ws", handler,
      Timings{.register_timeout = std::chrono::hours(1), .heartbeat_interval = std::chrono::hours(1)});
  Events events;
  auto strand = asio::make_strand(io);
  auto loop = std::make_shared<LoopControl>(strand);
  std::optional<std::optional<SessionError>> outcome;
  velmora::util::spawn_on(strand, serve(runtime, events, loop, outcome));
  io.run();
  FUZZ_CHECK(outcome.has_value());

  // The register frame went first.
  FUZZ_CHECK(!script.sent.empty());
  const json register_frame = json::parse(script.sent[0]);
  FUZZ_CHECK(register_frame["type"] == "register" && register_frame["token"] == "tok");

  const WsMessage first = given.empty() ? WsMessage{WsMessage::Kind::end, {}} : given[0];
  if (auto refusal = expected_refusal(first)) {
    FUZZ_CHECK(outcome->has_value());
    const std::string text = (*outcome)->text();
    if (refusal->starts_with("io: bad register response json: "))
      FUZZ_CHECK(text.starts_with(*refusal));
    else
      FUZZ_CHECK(text == *refusal);
    FUZZ_CHECK(events.statuses.empty() && calls.empty() && script.sent.size() == 1);
    return 0;
  }

  FUZZ_CHECK(events.statuses.size() == 1 && events.statuses[0]["state"] == "connected");
  const json reply = json::parse(first.data);
  const json owner =
      reply.contains("owner_key") && reply["owner_key"].is_string() ? reply["owner_key"] : json();
  FUZZ_CHECK(events.statuses[0]["owner_key"] == owner);

  // What the frames after the reply ask for, up to the message that ends the session.
  std::vector<Call> wanted;
  std::size_t pings = 0;
  std::optional<std::string> error;
  for (std::size_t i = 1; i < given.size(); ++i) {
    const WsMessage& m = given[i];
    if (m.kind == WsMessage::Kind::close || m.kind == WsMessage::Kind::end) break;
    if (m.kind == WsMessage::Kind::error) {
      error = "io: " + m.data;
      break;
    }
    if (m.kind != WsMessage::Kind::text) continue;
    const json frame = read_as_the_link(m.data);
    if (frame.is_discarded()) continue;
    const std::string type = type_of(frame);
    if (type == "ping") ++pings;
    if (type != "call") continue;
    wanted.push_back({text_member(frame, "id"), text_member(frame, "method"),
                      frame.contains("args") ? frame["args"] : json()});
  }
  FUZZ_CHECK(outcome->has_value() == error.has_value());
  if (error) FUZZ_CHECK((*outcome)->text() == *error);

  FUZZ_CHECK(calls.size() == wanted.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    FUZZ_CHECK(calls[i].id == wanted[i].id && calls[i].method == wanted[i].method &&
               calls[i].args == wanted[i].args);

  std::size_t pongs = 0, results = 0;
  for (std::size_t i = 1; i < script.sent.size(); ++i) {
    if (script.sent[i] == R"({"type":"pong"})") {
      ++pongs;
      continue;
    }
    const json frame = json::parse(script.sent[i]);
    FUZZ_CHECK(frame["type"] == "result" && frame["ok"] == true && frame["data"] == "done");
    FUZZ_CHECK(frame["id"] == calls[results].id);
    ++results;
  }
  FUZZ_CHECK(pongs == pings && results == calls.size());
  return 0;
}
